/* PRESETS — the one way in and out of the preset data of the current account: silhouette
 * assets, presets and the canvas record in the account's IndexedDB database "presets", and
 * an in-memory mirror that every read is served from (the canvas hit-tests on every mouse
 * move). Images are Blobs, never base64 text. Writes reach the mirror only after their
 * transaction commits; a multi-record change is one transaction. Every public write captures
 * the database name and a storage epoch and re-checks both after each wait, so a slow image
 * decode can never land in the account selected meanwhile. */
(function (root) {
  'use strict';

  const DB_VERSION = 1;
  const STORES = ['assets', 'presets', 'meta'];
  const UNSORTED_ID = '__unsorted';
  const TOOL_ID = '__tool__';
  const AGENT_INBOX_ID = '__agent_inbox__';
  const CANVAS_KEY = 'canvas.v1';
  const TRASH_KEY = 'preset.trash.v1';
  const REF_PREFIX = 'preset.reference.v1:';
  const TRASH_DAYS = 30;
  const TRASH_MAX = 200;
  const HIT_MAX = 256;
  // Bumped when buildHitData changes what it makes from a mask: stored hit maps are then rebuilt.
  const HIT_VERSION = 1;
  const SPLIT_TOL = 30;
  const MIB = 1024 * 1024;
  const REF_MAX_BYTES = 96 * MIB;
  const REF_MAX_TEXT = Math.floor(96 * MIB * 1.4);
  const REF_MAX_PIXELS = 100000000;
  const DEFAULT_ASPECT = 2 / 3;
  const BODY_IMAGE = 'assets/body/body_full.png';
  const BODY_MAP = 'assets/body/body_full_map.png';
  const KIND_PROMPT = 'prompt', KIND_MATTING = 'matting', KIND_SEGMENT = 'segment', KIND_SAM2 = 'sam2', KIND_GLOW = 'glow';

  const TEXT = {
    accountChanged: '账号已切换，预设操作已停止',
    openFailed: 'IndexedDB 打不开',
    txFailed: '数据库操作失败',
    refSaveFailed: '参考图保存失败',
    listChanged: '预设列表已变化，请重新拖动排序',
    reorderFailed: '预设排序未保存，原顺序已保留',
    editsFailed: '预设改动没写进去，原样保留',
    importFailed: '预设导入没写进去，原样保留',
    toolOrder: '工具顺序无效',
    preActions: '预设前置动作校验模块未加载',
    refMissing: '预设参考图缺失，请从原设备导出完整预设包后重新导入',
    refTotal: '参考图总量超过 96 MB',
    qwenFailed: '开源模型出厂预设没写进去',
  };

  // Region table of the built-in body: ids are fixed because stored presets of the previous
  // generation name them; the colour is the region's colour in the hit map.
  const K3_PARTS = Object.freeze([
    ['head', '头部面部', 'head', [255, 0, 0]], ['hair', '头发', 'hair', [0, 255, 0]], ['neck', '颈部', 'bone', [0, 0, 255]],
    ['torso', '躯干腰腹', 'shirt', [255, 255, 0]], ['arms', '手臂', 'arm', [0, 255, 255]], ['hands', '手部', 'hand', [255, 0, 255]],
    ['legs', '腿部', 'leg', [255, 128, 0]], ['feet', '脚部', 'foot', [128, 0, 255]], ['clothing', '服装', 'dress', [255, 0, 128]],
    ['accessory', '配饰', 'ring', [128, 64, 0]], ['fullbody', '全身', 'person', [128, 128, 128]], ['lighting', '光影', 'bulb', [192, 192, 192]],
    ['background', '背景', 'landscape', [0, 128, 0]], ['weapon', '武器', 'sword', [0, 0, 128]], ['cleanup', '去杂物', 'broom', [128, 128, 0]],
    ['effects', '特效', 'sparkles', [255, 128, 255]], ['other', '其他', 'package', [64, 64, 64]],
  ].map(([id, name, icon, rgb]) => Object.freeze({ id, name, icon, rgb: Object.freeze(rgb) })));

  const DEFAULTS = Object.freeze({
    matting: Object.freeze({ applyMode: 'mask', tier: 'auto', res: 0, refine: true, threshold: 0, contrast: 0, shrink: 0, despeckle: 0, feather: 0 }),
    segment: Object.freeze({ tier: 'auto', res: 0, parts: Object.freeze([]), minPercent: 0.3, groupName: '' }),
    sam2: Object.freeze({ tier: 'auto', res: 0, mode: 'box', pick: 'ask' }),
    glow: Object.freeze({ threshold: 70, radius: 1.5, strength: 45, blend: 'softLight', copyHighlights: true }),
  });
  const FACTORY_TOOL_PRESETS = Object.freeze([
    ['__matting_default__', '抠像', KIND_MATTING], ['__segment_default__', '人体解析', KIND_SEGMENT],
    ['__sam2_default__', '指哪抠哪', KIND_SAM2], ['__glow_default__', '辉光', KIND_GLOW],
  ]);
  const FIXED_TOOL_KINDS = [KIND_MATTING, KIND_SEGMENT, KIND_SAM2, KIND_GLOW, 'camera-light', 'scene-pack', 'poster', 'hemisynth', 'kao'];

  // Keys never stored, compared case-insensitively: secrets must not travel with a preset.
  const DROPPED_KEY = /^(?:__proto__|constructor|prototype|password|secret|authorization|api[_-]?key|access[_-]?token|refresh[_-]?token)$/i;
  const KEPT_WHEN_SET = ['provider', 'sourceKind', 'sourceRelativePath', 'sourceHash', 'sourceCategory', 'migrationState', 'k3OriginalTitle', 'legacyId', 'negativePrompt', 'legacyForgeParameters', 'forgeWorkflow', 'needsReview', 'metadata'];

  // ── state ───────────────────────────────────────────────────────────────────────
  const mem = { assets: [], presets: [], canvasAspect: DEFAULT_ASPECT, ready: false, lastError: '', selfCheck: null };
  let epoch = 0;
  let revision = 0;
  let db = null;
  let openPromise = null;
  let initPromise = null;
  const openTx = new Set();

  // ── small helpers ───────────────────────────────────────────────────────────────
  function fail(message, code, extra) { const e = new Error(message); if (code) e.code = code; if (extra) Object.assign(e, extra); return e; }
  const accountChanged = () => fail(TEXT.accountChanged, 'BACKUP_ACCOUNT_CHANGED');
  const refError = (message, extra) => fail(message, 'PRESET_REFERENCE_FAILED', extra);
  const isGuardError = (e) => !!e && e.code === 'BACKUP_ACCOUNT_CHANGED';
  const isBlob = (v) => typeof root.Blob === 'function' && v instanceof root.Blob;
  const nowIso = () => new Date().toISOString();
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const str = (v) => (typeof v === 'string' ? v : '');
  const trimEnd = (v) => str(v).replace(/\s+$/, '');
  function report(code, extra) {
    try { if (root.ERR && typeof root.ERR.report === 'function') { root.ERR.report(code, extra); return; } } catch (_) { /* the outlet's own fault */ }
    try { console.warn('[预设] ' + code + ' ' + (extra && extra.message ? extra.message : '')); } catch (_) { /* no console */ }
  }
  const messageOf = (e) => (e && e.message ? e.message : String(e));

  function uid(prefix) {
    let r = '';
    const bytes = new Uint8Array(7);
    if (root.crypto && typeof root.crypto.getRandomValues === 'function') root.crypto.getRandomValues(bytes);
    else for (let i = 0; i < 7; i++) bytes[i] = Math.floor(Math.random() * 256);
    for (const b of bytes) r += (b % 36).toString(36);
    return (prefix || '') + r + Date.now().toString(36).slice(-4);
  }

  function dbName() {
    const s = root.LUMIVANDER_STORAGE;
    return s && typeof s.dbName === 'function' ? s.dbName('presets') : 'k5.presets';
  }
  // The account guard: captured before the first wait, checked after every one.
  function storageOp() {
    const op = { name: dbName(), epoch, check() { if (op.epoch !== epoch || op.name !== dbName()) throw accountChanged(); } };
    return op;
  }
  const guard = (op) => (op && typeof op.check === 'function' ? op : storageOp());

  // ── database ────────────────────────────────────────────────────────────────────
  function openDb(op) {
    op.check();
    if (!openPromise) {
      const at = epoch, name = op.name;
      openPromise = new Promise((resolve, reject) => {
        let req;
        try { req = root.indexedDB.open(name, DB_VERSION); } catch (_) { reject(fail(TEXT.openFailed)); return; }
        req.onupgradeneeded = () => {
          const d = req.result;
          for (const s of STORES) if (!d.objectStoreNames.contains(s)) d.createObjectStore(s);
        };
        req.onsuccess = () => {
          const d = req.result;
          if (at !== epoch) { d.close(); reject(accountChanged()); return; }
          d.onversionchange = () => { d.close(); if (db === d) { db = null; openPromise = null; } };
          db = d;
          resolve(d);
        };
        req.onerror = () => reject(fail(TEXT.openFailed));
      });
      openPromise.catch(() => { if (at === epoch) openPromise = null; });
    }
    return openPromise.then((d) => { op.check(); return d; });
  }

  // The meta store, and the other two when another module created them first, may key
  // records in-line; both forms are read and written.
  function putIn(store, value, key) {
    if (!store.keyPath) return store.put(value, key);
    if (store.name === 'meta') return store.put({ [store.keyPath]: key, __value: value });
    return store.put(value);
  }
  function unwrap(store, value) { return value && store.keyPath && store.name === 'meta' && value.__value !== undefined ? value.__value : value; }

  // One transaction; `body` issues its requests synchronously or from their callbacks
  // (through ctx.wrap). It commits whole or rejects with the given failure text.
  async function run(op, names, mode, body, failMessage, failCode) {
    const d = await openDb(op);
    op.check();
    return new Promise((resolve, reject) => {
      let t;
      try { t = d.transaction(names, mode); } catch (_) { reject(fail(failMessage || TEXT.txFailed, failCode)); return; }
      openTx.add(t);
      let bodyError = null;
      const ctx = { result: undefined };
      ctx.fail = (e) => { if (!bodyError) bodyError = e || fail(failMessage || TEXT.txFailed, failCode); try { t.abort(); } catch (_) { /* already ending */ } };
      ctx.wrap = (fn) => (...args) => { if (bodyError) return; try { fn(...args); } catch (e) { ctx.fail(e); } };
      ctx.store = (n) => t.objectStore(n);
      ctx.put = (n, value, key) => putIn(t.objectStore(n), value, key);
      ctx.del = (n, key) => t.objectStore(n).delete(key);
      ctx.get = (n, key, cb) => { const s = t.objectStore(n); const r = s.get(key); r.onsuccess = ctx.wrap(() => cb(unwrap(s, r.result))); };
      ctx.getAll = (n, cb) => { const s = t.objectStore(n); const r = s.getAll(); r.onsuccess = ctx.wrap(() => cb((r.result || []).map((v) => unwrap(s, v)))); };
      t.oncomplete = () => { openTx.delete(t); try { op.check(); } catch (e) { reject(e); return; } resolve(ctx.result); };
      t.onabort = () => {
        openTx.delete(t);
        try { op.check(); } catch (e) { reject(e); return; }
        // Our own refusals carry a text code; a platform error (DOMException) is reported
        // under the operation's failure text.
        reject(bodyError && typeof bodyError.code === 'string' ? bodyError : fail(failMessage || TEXT.txFailed, failCode));
      };
      try { body(ctx); } catch (e) { ctx.fail(e); }
    });
  }
  const getMeta = (op, key) => run(op, ['meta'], 'readonly', (c) => c.get('meta', key, (v) => { c.result = v; }));
  const getAllOf = (op, name) => run(op, [name], 'readonly', (c) => c.getAll(name, (v) => { c.result = v; }));
  async function saveMeta(patch, op) {
    op = guard(op);
    return run(op, ['meta'], 'readwrite', (c) => c.get('meta', CANVAS_KEY, (cur) => {
      const next = Object.assign({}, cur && typeof cur === 'object' ? cur : {}, patch);
      c.put('meta', next, CANVAS_KEY);
      c.result = next;
    }));
  }

  // ── records ─────────────────────────────────────────────────────────────────────
  function normalizePreset(p) {
    const src = p && typeof p === 'object' ? p : {};
    const out = {};
    for (const k of Object.keys(src)) if (!DROPPED_KEY.test(k)) out[k] = src[k];
    for (const k of KEPT_WHEN_SET) if (out[k] === null) delete out[k];
    if ('comfyuiParams' in out && !(out.comfyuiParams && typeof out.comfyuiParams === 'object')) delete out.comfyuiParams;
    const now = nowIso();
    out.id = str(src.id) || uid('p_');
    out.title = str(src.title) || '未命名';
    out.content = typeof src.content === 'string' ? src.content : JSON.stringify(src.content === undefined ? '' : src.content);
    out.category = str(src.category) || UNSORTED_ID;
    out.subCategory = str(src.subCategory);
    out.refImages = Array.isArray(src.refImages) ? src.refImages.slice() : [];
    out._isFactory = !!src._isFactory;
    out.starred = !!src.starred;
    out.kind = str(src.kind) || KIND_PROMPT;
    const v = Number(src.version);
    out.version = Number.isFinite(v) ? Math.max(1, v) : 1;
    out.author = str(src.author);
    out.source = str(src.source) || 'local';
    out.createdAt = str(src.createdAt) || now;
    out.updatedAt = str(src.updatedAt) || now;
    out.importedAt = str(src.importedAt);
    if (src.preActions !== undefined) {
      const contract = root.K4PresetPreActionContract;
      if (!contract || typeof contract.normalize !== 'function') throw fail(TEXT.preActions, 'PRESET_SAVE_FAILED');
      out.preActions = contract.normalize(src.preActions);
    }
    if (typeof src.order === 'number' && Number.isFinite(src.order)) out.order = src.order; else delete out.order;
    return out;
  }

  function toolKinds() {
    const kinds = FIXED_TOOL_KINDS.slice();
    const TS = root.K4ToolSilhouettes;
    if (TS && Array.isArray(TS.definitions)) for (const d of TS.definitions) if (!kinds.includes(d.kind)) kinds.push(d.kind);
    return kinds;
  }
  function isToolKind(k) {
    const TS = root.K4ToolSilhouettes;
    if (TS && typeof TS.getPreset === 'function' && TS.getPreset({ kind: k })) return true;
    return FIXED_TOOL_KINDS.includes(k);
  }
  function presetParams(p) {
    if (!p || !p.kind || p.kind === KIND_PROMPT) return {};
    try { const v = JSON.parse(p.content); return v && typeof v === 'object' ? v : {}; } catch (_) { return {}; }
  }

  // Stored form of an asset: the in-memory fields (object URLs, hit data) never travel.
  function storedAsset(a) {
    const out = {};
    for (const k of Object.keys(a)) if (k[0] !== '_') out[k] = a[k];
    // The hit map goes with the key of the mask it was built from; the next start reuses it
    // only when the stored mask still has that key.
    if (a._hit && a._hitKey) out.hitMap = { key: a._hitKey, w: a._hit.w, h: a._hit.h, mode: a._hit.mode, data: a._hit.data };
    return out;
  }
  function assetRecord(o) {
    const top = mem.assets.reduce((m, a) => Math.max(m, Number(a.z) || 0), 0);
    const num = (v, d) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : d);
    return {
      id: str(o.id) || uid('a_'), name: typeof o.name === 'string' ? o.name : '新部位', icon: typeof o.icon === 'string' ? o.icon : 'pin',
      x: num(o.x, 0.35), y: num(o.y, 0.35), w: num(o.w, 0.3), h: num(o.h, 0.3), z: num(o.z, top + 1), hidden: !!o.hidden, builtin: !!o.builtin,
      display: o.display || null, mask: o.mask || null,
    };
  }
  const byZ = (a, b) => (Number(a.z) || 0) - (Number(b.z) || 0);
  function revokeAsset(a) {
    if (!a || !root.URL || typeof root.URL.revokeObjectURL !== 'function') return;
    for (const k of ['_dispUrl', '_maskUrl']) if (a[k]) { try { root.URL.revokeObjectURL(a[k]); } catch (_) { /* gone */ } a[k] = null; }
  }

  // ── images ──────────────────────────────────────────────────────────────────────
  // The body split's worker sits beside this file, whatever page loads it.
  const workerBase = (() => {
    try { if (root.document && root.document.currentScript && root.document.currentScript.src) return new URL('.', root.document.currentScript.src).href; } catch (_) { /* no address */ }
    return '';
  })();
  function makeCanvas(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    const c = root.document.createElement('canvas');
    c.width = w; c.height = h;
    return c;
  }
  function canvasToBlob(canvas, type, quality) {
    const t = type || 'image/png';
    const done = (b) => { if (!b) throw fail('导出图片失败'); return b; };
    if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type: t, quality }).then(done, () => { throw fail('导出图片失败'); });
    return new Promise((resolve, reject) => {
      try { canvas.toBlob((b) => (b ? resolve(b) : reject(fail('导出图片失败'))), t, quality); } catch (_) { reject(fail('导出图片失败')); }
    });
  }
  // The body split writes 34 PNGs of up to 2000 × 1800 pixels at a fresh start; the
  // canvas encoder takes seconds for that, the platform's deflate stream a fraction. Rows are
  // stored unfiltered; the result is an ordinary 8-bit RGBA PNG.
  let crcTable = null;
  function crc32(bytes, crc) {
    if (!crcTable) { crcTable = new Int32Array(256); for (let n = 0; n < 256; n++) { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; crcTable[n] = c; } }
    let c = crc === undefined ? -1 : crc;
    for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 255] ^ (c >>> 8);
    return c;
  }
  function pngChunk(type, data) {
    const out = new Uint8Array(12 + data.length);
    const dv = new DataView(out.buffer);
    dv.setUint32(0, data.length);
    for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
    out.set(data, 8);
    dv.setUint32(8 + data.length, (crc32(out.subarray(4, 8 + data.length)) ^ -1) >>> 0);
    return out;
  }
  async function encodePng(rgba, w, h) {
    if (typeof root.CompressionStream !== 'function' || typeof root.Response !== 'function') return null;
    const raw = new Uint8Array((w * 4 + 1) * h);
    for (let y = 0; y < h; y++) raw.set(rgba.subarray(y * w * 4, (y + 1) * w * 4), y * (w * 4 + 1) + 1);
    // Written to the stream as it is: a blob of it first would copy every image once more.
    const deflate = new root.CompressionStream('deflate');
    const writer = deflate.writable.getWriter();
    const written = writer.write(raw).then(() => writer.close());
    const [packedBuf] = await Promise.all([new root.Response(deflate.readable).arrayBuffer(), written]);
    const packed = new Uint8Array(packedBuf);
    const head = new Uint8Array(13);
    const dv = new DataView(head.buffer);
    dv.setUint32(0, w); dv.setUint32(4, h); head[8] = 8; head[9] = 6;
    return new root.Blob([new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk('IHDR', head), pngChunk('IDAT', packed), pngChunk('IEND', new Uint8Array(0))], { type: 'image/png' });
  }
  async function pixelsToPng(data, w, h) {
    try { const b = await encodePng(data, w, h); if (b) return b; } catch (_) { /* the canvas encoder below */ }
    const c = makeCanvas(w, h);
    const ctx = c.getContext('2d');
    const img = ctx.createImageData(w, h);
    img.data.set(data);
    ctx.putImageData(img, 0, 0);
    return canvasToBlob(c, 'image/png');
  }
  // A page without image decoding (a DOM emulation in tests) would wait for ever on an image
  // element that never loads; it fails at once instead.
  const noDecoder = () => /jsdom/i.test(String(root.navigator && root.navigator.userAgent)) && !!root.HTMLElement && !!root.Image && root.Image.prototype instanceof root.HTMLElement;
  function loadImage(src) {
    return new Promise((resolve, reject) => {
      if (noDecoder()) { reject(fail('图片加载失败: ' + String(src).slice(0, 80))); return; }
      const img = new root.Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(fail('图片加载失败: ' + String(src).slice(0, 80)));
      img.src = src;
    });
  }
  // Bitmaps first (PNG, JPEG, WebP); SVG and whatever the bitmap path refuses goes through
  // an image element.
  async function decodeImage(blob) {
    if (typeof root.createImageBitmap === 'function') {
      try { return await root.createImageBitmap(blob); } catch (_) { /* try the element */ }
    }
    if (!root.URL || typeof root.URL.createObjectURL !== 'function') throw fail('图片解码不可用');
    const url = root.URL.createObjectURL(blob);
    try { return await loadImage(url); } finally { root.URL.revokeObjectURL(url); }
  }
  const sizeOf = (img) => [img.naturalWidth || img.width || 0, img.naturalHeight || img.height || 0];
  function pixelsOf(img, w, h) {
    const c = makeCanvas(w, h);
    const ctx = c.getContext('2d', { willReadFrequently: true });
    if (!ctx) throw fail('画布不可用');
    ctx.drawImage(img, 0, 0, w, h);
    const data = ctx.getImageData(0, 0, w, h).data;
    // The canvas's own pixels are not needed once read; until its element is collected they
    // would stay beside the copy (24 MB for the built-in body at a first start).
    c.width = 0; c.height = 0;
    return data;
  }

  function buildHitData(img) {
    if (!img) return null;
    const [iw, ih] = sizeOf(img);
    if (!(iw > 0 && ih > 0)) return null;
    const scale = Math.min(1, HIT_MAX / Math.max(iw, ih));
    const w = Math.max(1, Math.round(iw * scale)), h = Math.max(1, Math.round(ih * scale));
    const px = pixelsOf(img, w, h);
    const n = w * h;
    const data = new Uint8Array(n);
    let transparent = 0, opaque = 0;
    for (let i = 0; i < n; i++) { if (px[i * 4 + 3] >= 128) { data[i] = 1; opaque++; } else transparent++; }
    if (transparent > 0 || opaque === 0) return { w, h, data, mode: 'alpha' };
    // A selection painted on an opaque background: the commonest colour is the background.
    const counts = new Map();
    let bg = 0, best = -1;
    for (let i = 0; i < n; i++) {
      const key = (px[i * 4] << 16) | (px[i * 4 + 1] << 8) | px[i * 4 + 2];
      const c = (counts.get(key) || 0) + 1;
      counts.set(key, c);
      if (c > best) { best = c; bg = key; }
    }
    const br = (bg >> 16) & 255, bgG = (bg >> 8) & 255, bb = bg & 255;
    for (let i = 0; i < n; i++) {
      const near = Math.abs(px[i * 4] - br) <= 12 && Math.abs(px[i * 4 + 1] - bgG) <= 12 && Math.abs(px[i * 4 + 2] - bb) <= 12;
      data[i] = near ? 0 : 1;
    }
    return { w, h, data, mode: 'color' };
  }

  // What a mask's hit map is built from and how: the mask's bytes (SHA-256), the map's size
  // limit and the builder's version. '' when the page cannot hash (the map is then rebuilt).
  async function hitKeyOf(mask) {
    if (!root.K4Sha256 || typeof mask.arrayBuffer !== 'function') return '';
    try { return 'v' + HIT_VERSION + ':' + HIT_MAX + ':' + await root.K4Sha256.digestHex(await mask.arrayBuffer()); } catch (_) { return ''; }
  }
  function storedHit(v, key) {
    if (!key || !v || typeof v !== 'object' || v.key !== key || (v.mode !== 'alpha' && v.mode !== 'color')) return null;
    const w = Number(v.w), h = Number(v.h);
    if (!(Number.isInteger(w) && Number.isInteger(h) && w > 0 && h > 0) || !ArrayBuffer.isView(v.data) || v.data.length !== w * h) return null;
    return { w, h, data: new Uint8Array(v.data.buffer, v.data.byteOffset, v.data.length), mode: v.mode };
  }
  // Resolves true when the hit map was built now (the stored one was missing or stale).
  async function hydrate(a) {
    revokeAsset(a);
    const stored = a.hitMap;
    delete a.hitMap;
    const canUrl = !!root.URL && typeof root.URL.createObjectURL === 'function';
    if (canUrl && isBlob(a.display)) a._dispUrl = root.URL.createObjectURL(a.display);
    if (canUrl && isBlob(a.mask)) a._maskUrl = root.URL.createObjectURL(a.mask);
    a._hit = null;
    a._hitKey = '';
    if (!isBlob(a.mask)) { mem.lastError = '素材 ' + (a.name || a.id) + ' 选区图读不了: 没有选区图'; return false; }
    // Decoding every mask again at each start took seconds: a map stored with the key of
    // these very bytes is used as it is.
    const key = await hitKeyOf(a.mask);
    const reused = storedHit(stored, key);
    if (reused) { a._hit = reused; a._hitKey = key; return false; }
    let img = null;
    try { img = await decodeImage(a.mask); a._hit = buildHitData(img); if (a._hit) a._hitKey = key; } catch (e) { mem.lastError = '素材 ' + (a.name || a.id) + ' 选区图读不了: ' + messageOf(e); }
    // Only the small hit map is kept: the decoded mask is given back now, not at some later
    // collection.
    if (img && typeof img.close === 'function') img.close();
    return !!a._hitKey;
  }

  function hitTest(ux, uy) {
    for (let i = mem.assets.length - 1; i >= 0; i--) {
      const a = mem.assets[i];
      if (a.hidden || !a._hit) continue;
      if (ux < a.x || uy < a.y || ux >= a.x + a.w || uy >= a.y + a.h) continue;
      const hit = a._hit;
      const cx = Math.min(hit.w - 1, Math.floor(((ux - a.x) / a.w) * hit.w));
      const cy = Math.min(hit.h - 1, Math.floor(((uy - a.y) / a.h) * hit.h));
      if (hit.data[cy * hit.w + cx]) return a;
    }
    return null;
  }

  // ── base64 and data URLs ────────────────────────────────────────────────────────
  // Returns null when the text is not a base64 data URL (the caller may try the platform);
  // a truncated body is a definite error.
  function decodeDataUrl(text) {
    const s = String(text);
    const comma = s.indexOf(',');
    if (comma < 0) return null;
    const head = /^data:([^;,]*);base64$/i.exec(s.slice(0, comma));
    if (!head) return null;
    const mime = head[1] || 'application/octet-stream';
    let body = s.slice(comma + 1).replace(/\s+/g, '').replace(/-/g, '+').replace(/_/g, '/');
    if (body.length % 4 === 1) throw refError('base64 长度不对（' + body.length + '），数据被截断了');
    while (body.length % 4) body += '=';
    const parts = [];
    const SLICE = MIB; // a multiple of 4: every slice decodes on its own
    for (let i = 0; i < body.length; i += SLICE) {
      const bin = root.atob(body.slice(i, i + SLICE));
      const bytes = new Uint8Array(bin.length);
      for (let j = 0; j < bin.length; j++) bytes[j] = bin.charCodeAt(j);
      parts.push(bytes);
    }
    return new root.Blob(parts, { type: mime });
  }
  async function dataUrlToBlob(url) {
    let first;
    try { const b = decodeDataUrl(url); if (b) return b; first = 'not base64'; } catch (e) { if (e && e.code) throw e; first = messageOf(e); }
    if (typeof root.fetch !== 'function') throw fail('数据地址读不了（' + first + '）');
    const res = await root.fetch(url);
    return res.blob();
  }
  function blobToDataUrl(blob) {
    return new Promise((resolve, reject) => {
      const r = new root.FileReader();
      r.onload = () => resolve(String(r.result));
      r.onerror = () => reject(fail('读取图片失败'));
      r.readAsDataURL(blob);
    });
  }
  async function blobToBase64(blob) { const u = await blobToDataUrl(blob); return u.slice(u.indexOf(',') + 1); }

  const sha256Hex = (buffer) => root.K4Sha256.digestHex(buffer);

  // ── reference images ────────────────────────────────────────────────────────────
  function sniffMime(bytes) {
    if (bytes.length >= 8 && bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) return 'image/png';
    if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'image/jpeg';
    if (bytes.length >= 12 && bytes[0] === 0x52 && bytes[1] === 0x49 && bytes[2] === 0x46 && bytes[3] === 0x46 && bytes[8] === 0x57 && bytes[9] === 0x45 && bytes[10] === 0x42 && bytes[11] === 0x50) return 'image/webp';
    return '';
  }
  async function scaledPng(img, edge) {
    const [w, h] = sizeOf(img);
    const s = Math.min(1, edge / Math.max(w, h));
    const c = makeCanvas(Math.max(1, Math.round(w * s)), Math.max(1, Math.round(h * s)));
    const ctx = c.getContext('2d');
    if (!ctx) throw refError('参考图无法解码');
    ctx.drawImage(img, 0, 0, c.width, c.height);
    return canvasToBlob(c, 'image/png');
  }
  function storedMax() {
    const L = root.K4ReferenceLimits;
    const n = L ? Number(L.STORED_MAX) : NaN;
    return Number.isFinite(n) && n > 0 ? n : 12;
  }

  async function createReferenceAsset(input, op) {
    op = guard(op);
    let blob = null, text = null, name = '参考图', mimeHint = '';
    if (typeof input === 'string') text = input;
    else if (isBlob(input)) blob = input;
    else if (input && typeof input === 'object') {
      if (typeof input.name === 'string' && input.name) name = input.name;
      mimeHint = str(input.mime);
      if (isBlob(input.full)) blob = input.full;
      else for (const k of ['imageBase64', 'base64', 'dataUrl', 'dataURL', 'data']) if (typeof input[k] === 'string' && input[k]) { text = input[k]; break; }
    }
    if (!blob) {
      if (!text || text.length > REF_MAX_TEXT) throw refError('参考图数据为空或过大');
      if (!/^data:/i.test(text)) text = 'data:' + (mimeHint || 'image/png') + ';base64,' + text;
      if (!/^data:image\/(png|jpeg|webp);base64,/i.test(text)) throw refError('参考图仅支持 PNG、JPEG 或 WebP');
      let own;
      try { blob = decodeDataUrl(text); if (!blob) own = 'declined'; } catch (e) { if (e && e.code === 'PRESET_REFERENCE_FAILED') throw e; own = messageOf(e); }
      if (!blob) {
        let platform = 'no fetch';
        if (typeof root.fetch === 'function') { try { blob = await (await root.fetch(text)).blob(); } catch (e) { platform = messageOf(e); } }
        op.check();
        if (!blob) {
          const detail = own + ' / ' + platform;
          throw refError('参考图编码损坏（' + detail + '）', { detail, size: text.length, head: text.slice(0, 40) });
        }
      }
    }
    // Read once: a file picked from disk is replaced by an in-memory copy.
    const buffer = await blob.arrayBuffer();
    op.check();
    const bytes = new Uint8Array(buffer);
    const mime = sniffMime(bytes);
    if (!mime || bytes.length < 1 || bytes.length > REF_MAX_BYTES) throw refError('参考图格式无效或超过 96 MB');
    const full = new root.Blob([buffer], { type: mime });
    const assetId = await sha256Hex(buffer);
    op.check();
    let img;
    try { img = await decodeImage(full); } catch (_) { op.check(); throw refError('参考图无法解码'); }
    op.check();
    const [width, height] = sizeOf(img);
    if (!(width > 0 && height > 0) || width * height > REF_MAX_PIXELS) throw refError('参考图尺寸无效或超过一亿像素');
    const thumb = await scaledPng(img, 256);
    op.check();
    const view = await scaledPng(img, 1600);
    op.check();
    if (img && typeof img.close === 'function') img.close();
    return { assetId, name, mime, width, height, full, thumb, view };
  }

  async function prepareReferenceImages(list, op) {
    op = guard(op);
    const max = storedMax();
    if (!Array.isArray(list) || list.length > max) throw refError('最多保存 ' + max + ' 张参考图');
    const out = [];
    let total = 0;
    for (const row of list) {
      let a;
      if (row && typeof row === 'object' && row.assetId && !isBlob(row.full)) {
        const stored = await getMeta(op, REF_PREFIX + row.assetId);
        if (!stored || !isBlob(stored.full)) throw refError(TEXT.refMissing);
        a = Object.assign({}, stored, { name: str(row.name) || stored.name || '参考图' });
      } else if (row && typeof row === 'object' && row.assetId && isBlob(row.full) && isBlob(row.thumb) && isBlob(row.view)) {
        a = row;
      } else {
        a = await createReferenceAsset(row, op);
      }
      op.check();
      total += a.full.size;
      if (total > REF_MAX_BYTES) throw refError(TEXT.refTotal);
      out.push(a);
    }
    return out;
  }
  const resolveReferenceImages = (p, op) => prepareReferenceImages(p && Array.isArray(p.refImages) ? p.refImages : [], op);
  function referenceDescriptor(a) {
    return { assetId: a.assetId, name: a.name || '参考图', mime: a.mime, width: a.width, height: a.height, size: isBlob(a.full) ? a.full.size : Number(a.size) || 0 };
  }
  const storedRef = (a) => ({ assetId: a.assetId, name: a.name || '参考图', mime: a.mime, width: a.width, height: a.height, full: a.full, thumb: a.thumb, view: a.view });
  const refIdsOf = (p) => (p && Array.isArray(p.refImages) ? p.refImages.map((r) => r && r.assetId).filter(Boolean) : []);

  // Keeps every image that any preset, the import snapshot, the account backup or the trash
  // still names (trashed presets stay restorable with their images).
  async function referenceCleanup(op) {
    op = guard(op);
    try {
      await run(op, ['presets', 'meta'], 'readwrite', (c) => {
        const keep = new Set();
        const add = (list) => { if (Array.isArray(list)) for (const p of list) for (const id of refIdsOf(p && p.preset ? p.preset : p)) keep.add(id); };
        let pending = 4;
        const next = () => {
          if (--pending) return;
          const store = c.store('meta');
          const range = root.IDBKeyRange.bound(REF_PREFIX, REF_PREFIX + '\uffff');
          const cur = store.openKeyCursor(range);
          cur.onsuccess = c.wrap(() => {
            const k = cur.result;
            if (!k) return;
            if (!keep.has(String(k.key).slice(REF_PREFIX.length))) store.delete(k.key);
            k.continue();
          });
        };
        c.getAll('presets', (all) => { add(all); next(); });
        c.get('meta', 'k3.migration.latest', (v) => { if (v) { add(v.snapshot); add(v.after); } next(); });
        c.get('meta', 'cloud.account.before.v1', (v) => { if (v) add(v.presets); next(); });
        c.get('meta', TRASH_KEY, (v) => { if (v) add(v.items); next(); });
      });
    } catch (e) {
      if (!isGuardError(e)) report('PRESET_REFERENCE_CLEANUP_FAILED', { message: messageOf(e) });
    }
  }

  // ── mirror ──────────────────────────────────────────────────────────────────────
  function mirrorPreset(rec) {
    const i = mem.presets.findIndex((p) => p.id === rec.id);
    if (i >= 0) mem.presets[i] = rec; else mem.presets.push(rec);
  }
  function mirrorDrop(id) { const i = mem.presets.findIndex((p) => p.id === id); if (i >= 0) mem.presets.splice(i, 1); }
  const presets = () => mem.presets;
  const presetById = (id) => mem.presets.find((p) => p.id === id) || null;
  const assets = () => mem.assets;
  const assetById = (id) => mem.assets.find((a) => a.id === id) || null;
  const validCategory = (c) => (typeof c === 'string' && (c === UNSORTED_ID || assetById(c)) ? c : UNSORTED_ID);

  // ── presets ─────────────────────────────────────────────────────────────────────
  async function savePreset(p, op) {
    op = guard(op);
    const rec = normalizePreset(p);
    const prev = presetById(rec.id);
    const refs = await prepareReferenceImages(rec.refImages, op);
    op.check();
    rec.refImages = refs.map(referenceDescriptor);
    await run(op, ['presets', 'meta'], 'readwrite', (c) => {
      for (const a of refs) c.put('meta', storedRef(a), REF_PREFIX + a.assetId);
      c.put('presets', rec, rec.id);
    }, TEXT.refSaveFailed, 'PRESET_REFERENCE_FAILED');
    mirrorPreset(rec);
    const now = new Set(refIdsOf(rec));
    if (refIdsOf(prev).some((id) => !now.has(id))) await referenceCleanup(op);
    return rec;
  }
  // Many records in one transaction; the mirror follows after the commit.
  async function putPresets(records, op, failMessage, extraMeta) {
    await run(op, ['presets', 'meta'], 'readwrite', (c) => {
      for (const r of records) c.put('presets', r, r.id);
      if (extraMeta) for (const [k, v] of extraMeta) c.put('meta', v, k);
    }, failMessage || TEXT.txFailed, 'PRESET_SAVE_FAILED');
    for (const r of records) mirrorPreset(r);
  }
  async function deletePreset(id, op) {
    op = guard(op);
    await run(op, ['presets'], 'readwrite', (c) => c.del('presets', id), TEXT.txFailed, 'PRESET_SAVE_FAILED');
    mirrorDrop(id);
    await referenceCleanup(op);
    return true;
  }

  function visible(p) {
    const Q = root.K4QwenMode;
    if (Q && typeof Q.visible === 'function') { try { return !!Q.visible(p); } catch (_) { /* fall back */ } }
    return !!p && p.presetSet !== 'qwen';
  }
  const presetLocked = (p) => !p || !!p._isFactory || p.category === AGENT_INBOX_ID;
  let collator = null;
  const collate = (a, b) => { if (!collator) collator = new Intl.Collator('zh-Hans-CN'); return collator.compare(str(a), str(b)); };
  const orderOf = (p) => (typeof p.order === 'number' && Number.isFinite(p.order) ? p.order : 1e9);
  function sortGroup(list) {
    return list.slice().sort((a, b) => (b.starred ? 1 : 0) - (a.starred ? 1 : 0) || orderOf(a) - orderOf(b) || collate(a.title, b.title));
  }
  const categoryOf = (p) => str(p.category) || UNSORTED_ID;
  function listByCategory(cat) {
    return sortGroup(mem.presets.filter((p) => visible(p) && (cat === null || cat === undefined || categoryOf(p) === cat)));
  }
  function countByCategory() {
    const out = {};
    for (const p of mem.presets) if (visible(p)) out[categoryOf(p)] = (out[categoryOf(p)] || 0) + 1;
    return out;
  }

  function initialsOf(text) {
    const P = root.PYIN;
    let out = '';
    for (const ch of String(text)) {
      let i = '';
      if (P && typeof P.of === 'function') { try { i = String(P.of(ch) || '').charAt(0); } catch (_) { i = ''; } }
      out += (i || ch).toLowerCase();
    }
    return out;
  }
  // The first query character anywhere; each next one at its first occurrence after the
  // previous match, no more than two characters skipped.
  function compactSubsequence(text, q) {
    const t = Array.from(text), qs = Array.from(q);
    for (let s = 0; s < t.length; s++) {
      if (t[s] !== qs[0]) continue;
      let prev = s, ok = true;
      for (let j = 1; j < qs.length; j++) {
        let k = prev + 1;
        while (k < t.length && t[k] !== qs[j]) k++;
        if (k >= t.length || k - prev > 3) { ok = false; break; }
        prev = k;
      }
      if (ok) return true;
    }
    return false;
  }
  function textScore(text, q) {
    const t = str(text).toLowerCase();
    if (!t) return 0;
    if (t.includes(q)) return 100;
    const long = Array.from(q).length >= 2;
    if (long && initialsOf(t).includes(q)) return 80;
    if (long && compactSubsequence(t, q)) return 60;
    return 0;
  }
  function search(query, cat) {
    const q = str(query).trim().toLowerCase();
    if (!q) return listByCategory(cat === undefined ? null : cat);
    const names = new Map(mem.assets.map((a) => [a.id, a.name]));
    const scored = [];
    for (const p of mem.presets) {
      if (!visible(p)) continue;
      if (cat !== null && cat !== undefined && categoryOf(p) !== cat) continue;
      const s = Math.max(textScore(p.title, q), textScore(names.get(categoryOf(p)), q) * 0.5, str(p.content).toLowerCase().includes(q) ? 30 : 0);
      if (s > 0) scored.push([s, p]);
    }
    scored.sort((a, b) => b[0] - a[0]);
    const list = scored.map((x) => x[1]);
    return list.filter((p) => p.starred).concat(list.filter((p) => !p.starred));
  }

  async function reorder(category, ids, op) {
    op = guard(op);
    const listChanged = () => fail(TEXT.listChanged, 'PRESET_SAVE_FAILED');
    if (!Array.isArray(ids) || ids.some((id) => typeof id !== 'string' || !id) || new Set(ids).size !== ids.length) throw listChanged();
    const cat = category === undefined ? null : category;
    await run(op, ['presets'], 'readwrite', (c) => c.getAll('presets', (all) => {
      const group = all.filter((p) => (cat === null || categoryOf(p) === cat) && visible(p));
      const want = new Set(ids);
      if (group.length !== ids.length || group.some((p) => !want.has(p.id))) { c.fail(listChanged()); return; }
      const byId = new Map(group.map((p) => [p.id, p]));
      ids.forEach((id, i) => c.put('presets', Object.assign({}, byId.get(id), { order: i }), id));
    }), TEXT.reorderFailed, 'PRESET_SAVE_FAILED');
    ids.forEach((id, i) => { const p = presetById(id); if (p) p.order = i; });
    return true;
  }

  async function toolOrder(op) {
    const rec = await getMeta(guard(op), CANVAS_KEY);
    const list = rec && Array.isArray(rec['toolOrder.v1']) ? rec['toolOrder.v1'] : [];
    return list.filter((k) => typeof k === 'string' && k);
  }
  async function saveToolOrder(keys, op) {
    if (!Array.isArray(keys) || keys.some((k) => typeof k !== 'string' || !k)) throw fail(TEXT.toolOrder, 'PRESET_SAVE_FAILED');
    await saveMeta({ 'toolOrder.v1': keys.slice() }, guard(op));
    return keys.slice();
  }

  // ── trash and batch edits ───────────────────────────────────────────────────────
  function pruneTrash(items, now) {
    const limit = (now || Date.now()) - TRASH_DAYS * 86400000;
    return (Array.isArray(items) ? items : [])
      .filter((e) => e && e.preset && Date.parse(e.deletedAt) > limit)
      .sort((a, b) => Date.parse(b.deletedAt) - Date.parse(a.deletedAt))
      .slice(0, TRASH_MAX);
  }
  async function loadTrash(op) {
    const rec = await getMeta(guard(op), TRASH_KEY);
    return pruneTrash(rec && rec.items);
  }
  const COPY_DROPS = ['builtinCatalogId', 'builtinCatalogVersion', 'supersededBy', 'legacyId', 'sourceHash', 'sourceRelativePath', 'importedAt', 'order', 'k3OriginalTitle', 'qwenFactory', 'qwenFactoryContent'];
  function cleanTitle(t) { return typeof t === 'string' ? t.replace(/[\u0000-\u001f]/g, ' ').trim().slice(0, 120) : ''; }
  function copyOf(src, title, category, now) {
    const c = clone(src);
    for (const k of COPY_DROPS) delete c[k];
    const given = typeof category === 'string' && (category === UNSORTED_ID || assetById(category)) ? category : null;
    return Object.assign(c, {
      id: uid('p_'), title: cleanTitle(title) || str(src.title) + ' 副本', category: given || validCategory(src.category),
      source: 'local', _isFactory: false, starred: false, createdAt: now, updatedAt: now,
    });
  }

  async function applyPresetEdits(edits, op) {
    op = guard(op);
    const e = edits && typeof edits === 'object' ? edits : {};
    const res = { moved: 0, renamed: 0, copied: 0, deleted: 0, restored: 0, purged: 0, conflicts: [], skipped: 0 };
    const stored = await getMeta(op, TRASH_KEY);
    op.check();
    const rawTrash = stored && Array.isArray(stored.items) ? stored.items : [];
    let trash = pruneTrash(rawTrash);
    let trashChanged = trash.length !== rawTrash.length;
    let leftOther = trashChanged;
    const now = nowIso();
    const work = new Map();
    const removed = new Set();
    const current = (id) => (removed.has(id) ? null : work.has(id) ? work.get(id) : presetById(id));
    const list = (k) => (Array.isArray(e[k]) ? e[k] : []);
    const stale = (row, p) => row.expectUpdatedAt !== undefined && row.expectUpdatedAt !== null && row.expectUpdatedAt !== p.updatedAt;

    for (const u of list('updates')) {
      const p = current(u && u.id);
      if (presetLocked(p)) { res.skipped++; continue; }
      if (stale(u, p)) { res.conflicts.push(p.title); continue; }
      const next = Object.assign({}, p);
      let changed = false;
      if (u.category !== undefined && u.category !== null) {
        const c = validCategory(u.category);
        if (c !== categoryOf(p)) { next.category = c; delete next.order; res.moved++; changed = true; }
      }
      if (u.title !== undefined) {
        const t = cleanTitle(u.title);
        if (t && t !== p.title) { next.title = t; res.renamed++; changed = true; }
      }
      if (changed) { next.updatedAt = now; work.set(next.id, next); }
    }
    // Copies before deletes, so "copy and delete the source" in one batch works.
    for (const c of list('copies')) {
      const src = current(c && c.sourceId);
      if (presetLocked(src)) { res.skipped++; continue; }
      const copy = copyOf(src, c.title, c.category, now);
      work.set(copy.id, copy);
      res.copied++;
    }
    for (const d of list('deletes')) {
      const p = current(d && d.id);
      if (presetLocked(p)) { res.skipped++; continue; }
      if (stale(d, p)) { res.conflicts.push(p.title); continue; }
      trash.unshift({ preset: clone(p), deletedAt: now, fromCategory: categoryOf(p) });
      work.delete(p.id);
      removed.add(p.id);
      trashChanged = true;
      res.deleted++;
    }
    for (const r of list('restores')) {
      const i = trash.findIndex((t) => t.preset && t.preset.id === (r && r.id));
      if (i < 0) { res.skipped++; continue; }
      const [entry] = trash.splice(i, 1);
      trashChanged = true;
      const given = r.category !== undefined && r.category !== null && r.category !== '' ? r.category : (entry.fromCategory || entry.preset.category);
      const category = validCategory(given);
      const title = cleanTitle(r.title) || entry.preset.title;
      if (current(entry.preset.id)) {
        // The id came back meanwhile (a catalogue upgrade re-installed it): restore as a copy.
        const copy = copyOf(entry.preset, title, category, now);
        work.set(copy.id, copy);
      } else {
        const rec = Object.assign(clone(entry.preset), { category, title, updatedAt: now });
        delete rec.order;
        removed.delete(rec.id);
        work.set(rec.id, rec);
      }
      res.restored++;
    }
    for (const id of list('purges')) {
      const i = trash.findIndex((t) => t.preset && t.preset.id === id);
      if (i < 0) continue;
      trash.splice(i, 1);
      trashChanged = true;
      leftOther = true;
      res.purged++;
    }
    const pruned = pruneTrash(trash);
    if (pruned.length !== trash.length) { trashChanged = true; leftOther = true; }
    trash = pruned;

    if (!work.size && !removed.size && !trashChanged) return res;
    await run(op, ['presets', 'meta'], 'readwrite', (c) => {
      for (const id of removed) c.del('presets', id);
      for (const rec of work.values()) c.put('presets', rec, rec.id);
      c.put('meta', { items: trash }, TRASH_KEY);
    }, TEXT.editsFailed, 'PRESET_SAVE_FAILED');
    for (const id of removed) mirrorDrop(id);
    for (const rec of work.values()) mirrorPreset(rec);
    if (leftOther) await referenceCleanup(op);
    return res;
  }

  // ── assets ──────────────────────────────────────────────────────────────────────
  async function blobOf(v) { if (isBlob(v)) return v; if (typeof v === 'string' && v) return dataUrlToBlob(v); return null; }
  function mirrorAsset(a) {
    const i = mem.assets.findIndex((x) => x.id === a.id);
    if (i >= 0) { if (mem.assets[i] !== a) revokeAsset(mem.assets[i]); mem.assets[i] = a; } else mem.assets.push(a);
    mem.assets.sort(byZ);
    revision++;
  }
  async function createAsset(options, op) {
    op = guard(op);
    const o = options || {};
    const display = await blobOf(o.display);
    const mask = await blobOf(o.mask);
    op.check();
    const a = assetRecord(Object.assign({}, o, { display, mask }));
    await run(op, ['assets'], 'readwrite', (c) => c.put('assets', storedAsset(a), a.id), TEXT.txFailed, 'PRESET_SAVE_FAILED');
    await hydrate(a);
    op.check();
    mirrorAsset(a);
    return a;
  }
  async function saveAsset(a, op) {
    op = guard(op);
    await run(op, ['assets'], 'readwrite', (c) => c.put('assets', storedAsset(a), a.id), TEXT.txFailed, 'PRESET_SAVE_FAILED');
    const old = assetById(a.id);
    if (old !== a || old.display !== a._dispSrc || old.mask !== a._maskSrc) { await hydrate(a); a._dispSrc = a.display; a._maskSrc = a.mask; }
    op.check();
    mirrorAsset(a);
    return a;
  }
  async function deleteAsset(id, op) {
    op = guard(op);
    let moved = [];
    await run(op, ['assets', 'presets'], 'readwrite', (c) => c.getAll('presets', (all) => {
      moved = all.filter((p) => p.category === id).map((p) => Object.assign({}, p, { category: UNSORTED_ID }));
      for (const p of moved) c.put('presets', p, p.id);
      c.del('assets', id);
    }), TEXT.txFailed, 'PRESET_SAVE_FAILED');
    for (const p of moved) { const m = presetById(p.id); if (m) m.category = UNSORTED_ID; else mirrorPreset(p); }
    const i = mem.assets.findIndex((a) => a.id === id);
    if (i >= 0) { revokeAsset(mem.assets[i]); mem.assets.splice(i, 1); }
    revision++;
    return { moved: moved.length };
  }
  const canvasAspect = () => mem.canvasAspect;
  async function setCanvasAspect(v, op) {
    const n = Number(v);
    if (!(n > 0.05 && n < 20)) return mem.canvasAspect;
    await saveMeta({ canvasAspect: n }, guard(op));
    mem.canvasAspect = n;
    return n;
  }

  // ── file formats ────────────────────────────────────────────────────────────────
  function exportPresetsJson(list) {
    const items = (Array.isArray(list) ? list : mem.presets).map(normalizePreset);
    return JSON.stringify({ format: 'lumivander-presets', version: 2, items }, null, 2);
  }
  async function exportPresetsPortable(list, op) {
    op = guard(op);
    const items = [];
    for (const p of Array.isArray(list) ? list : mem.presets) {
      const rec = normalizePreset(p);
      const refs = await prepareReferenceImages(rec.refImages, op);
      const rows = [];
      for (const a of refs) rows.push({ name: a.name, mime: a.mime, imageBase64: await blobToBase64(a.full) });
      op.check();
      rec.refImages = rows;
      items.push(rec);
    }
    return JSON.stringify({ format: 'lumivander-presets', version: 2, items }, null, 2);
  }
  const SIGNATURE_FIELDS = ['provider', 'workflow', 'parameters', 'parameterBindings', 'promptBindings', 'inputNodeIds', 'referenceNodeIds', 'outputNodeIds', 'batchBinding'];
  function signature(p) {
    const refs = (Array.isArray(p.refImages) ? p.refImages : []).map((r) => ({ assetId: r && r.assetId, name: r && r.name }));
    return JSON.stringify([p.kind || KIND_PROMPT, p.title, p.content, categoryOf(p), refs].concat(SIGNATURE_FIELDS.map((k) => (p[k] === undefined ? null : p[k]))));
  }

  // Every reference is prepared first, so a bad image stops the import before anything is
  // written; the records then go in one transaction.
  async function importPresets(items, options, op) {
    op = guard(op);
    const opts = options || {};
    const list = Array.isArray(items) ? items : items && Array.isArray(items.items) ? items.items : null;
    if (!list) throw fail('这不是预设文件（缺 items 列表）', 'PRESET_SAVE_FAILED');
    const prepared = [];
    for (const item of list) prepared.push(await prepareReferenceImages(item && Array.isArray(item.refImages) ? item.refImages : [], op));
    op.check();
    const now = nowIso();
    const res = { added: 0, skipped: 0, replaced: 0 };
    const byId = new Map(mem.presets.map((p) => [p.id, p]));
    const bySig = new Map(mem.presets.map((p) => [signature(p), p]));
    const titles = new Set(mem.presets.map((p) => p.title));
    const records = [];
    const refs = new Map();
    list.forEach((item, i) => {
      const extra = typeof opts.prepare === 'function' ? opts.prepare(item) : null;
      const rec = normalizePreset(Object.assign({}, item, extra || {}));
      rec.category = validCategory(rec.category);
      rec.refImages = prepared[i].map(referenceDescriptor);
      // byIdOnly: a file's presets follow their own ids, never a look-alike preset of the user's.
      const dup = byId.get(rec.id) || (opts.byIdOnly ? null : bySig.get(signature(rec)));
      if (dup) {
        if (!opts.overwrite) { res.skipped++; return; }
        rec.id = dup.id;
        res.replaced++;
      } else {
        if (titles.has(rec.title)) {
          let n = 2;
          while (titles.has(rec.title + ' V' + n)) n++;
          rec.title = rec.title + ' V' + n;
          rec.version = n;
        }
        if (!extra || !extra.importedAt) rec.importedAt = now;
        res.added++;
      }
      titles.add(rec.title);
      byId.set(rec.id, rec);
      bySig.set(signature(rec), rec);
      for (const a of prepared[i]) refs.set(a.assetId, a);
      records.push(rec);
    });
    if (!records.length) return res;
    await run(op, ['presets', 'meta'], 'readwrite', (c) => {
      for (const a of refs.values()) c.put('meta', storedRef(a), REF_PREFIX + a.assetId);
      for (const r of records) c.put('presets', r, r.id);
    }, TEXT.importFailed, 'PRESET_SAVE_FAILED');
    for (const r of records) mirrorPreset(r);
    return res;
  }

  async function exportSilhouette() {
    const list = [];
    for (const a of mem.assets) {
      list.push({ id: a.id, name: a.name, icon: a.icon, x: a.x, y: a.y, w: a.w, h: a.h, z: a.z, hidden: !!a.hidden,
        display: isBlob(a.display) ? await blobToDataUrl(a.display) : '', mask: isBlob(a.mask) ? await blobToDataUrl(a.mask) : '' });
    }
    return JSON.stringify({ format: 'lumivander-silhouette', version: 2, aspect: mem.canvasAspect, assets: list }, null, 2);
  }
  // Every entry is decoded before anything is touched; the deletes, the moves to
  // "__unsorted", the new assets and the aspect are one transaction.
  async function importSilhouette(text, opts, op) {
    op = guard(op);
    const replace = !!(opts && opts.replace);
    let doc;
    try { doc = JSON.parse(String(text)); } catch (_) { throw fail('这不是一个能读的剪影文件(JSON 解析失败)', 'PRESET_SAVE_FAILED'); }
    if (!doc || doc.format !== 'lumivander-silhouette' || !Array.isArray(doc.assets)) throw fail('这不是剪影素材包(缺 format 标记)', 'PRESET_SAVE_FAILED');
    if (Number(doc.version) > 2) throw fail('这个剪影包是更新版本的(v' + doc.version + ')，当前程序读不了', 'PRESET_SAVE_FAILED');
    const fresh = [];
    for (const entry of doc.assets) {
      if (!entry || !entry.display || !entry.mask) continue;
      const display = await blobOf(entry.display);
      const mask = await blobOf(entry.mask);
      op.check();
      fresh.push(assetRecord(Object.assign({}, entry, { display, mask })));
    }
    const aspect = Number(doc.aspect);
    const setAspect = replace && aspect > 0.05 && aspect < 20;
    const gone = replace ? mem.assets.map((a) => a.id) : [];
    const goneSet = new Set(gone);
    let moved = [];
    await run(op, ['assets', 'presets', 'meta'], 'readwrite', (c) => {
      const finish = () => {
        for (const id of gone) c.del('assets', id);
        for (const a of fresh) c.put('assets', storedAsset(a), a.id);
      };
      if (!replace) { finish(); return; }
      c.getAll('presets', (all) => {
        moved = all.filter((p) => goneSet.has(p.category) && !fresh.some((a) => a.id === p.category)).map((p) => Object.assign({}, p, { category: UNSORTED_ID }));
        for (const p of moved) c.put('presets', p, p.id);
        finish();
        if (setAspect) c.get('meta', CANVAS_KEY, (cur) => c.put('meta', Object.assign({}, cur || {}, { canvasAspect: aspect }), CANVAS_KEY));
      });
    }, TEXT.txFailed, 'PRESET_SAVE_FAILED');
    for (const a of fresh) await hydrate(a);
    op.check();
    if (replace) { for (const a of mem.assets) revokeAsset(a); mem.assets = []; }
    for (const a of fresh) mirrorAsset(a);
    for (const p of moved) { const m = presetById(p.id); if (m) m.category = UNSORTED_ID; }
    if (setAspect) mem.canvasAspect = aspect;
    revision++;
    return { count: fresh.length };
  }

  // ── built-in body ───────────────────────────────────────────────────────────────
  // The part of the split that needs no page: each pixel labelled by its map colour, each
  // part's box, the seam dilation, the part's drawing and mask and their PNGs. The page runs it
  // in a worker (presets/body-split-worker.js loads this very file, so the two forms cannot
  // drift) and on its own thread only where a worker cannot; `pause` hands the thread back
  // between slices there.
  async function cutBody(mapPx, drawPx, W, H, pause) {
    const draw32 = new Uint32Array(drawPx.buffer, drawPx.byteOffset, W * H);
    const label = new Uint8Array(W * H);
    const boxes = K3_PARTS.map(() => [W, H, -1, -1]);
    const breathe = pause || (async () => {});
    // The map is drawn in a few flat colours: each colour is matched against the parts once.
    // A pixel is read as one word; a run of the same word (most of the map) skips the lookup.
    const map32 = new Uint32Array(mapPx.buffer, mapPx.byteOffset, W * H);
    const partOf = new Map();
    let lastWord = -1, lastPart = -1;
    for (let y = 0, i = 0; y < H; y++) {
      if (y % 64 === 0) await breathe();
      for (let x = 0; x < W; x++, i++) {
        const word = map32[i];
        if (word !== lastWord) {
          lastWord = word;
          let r = partOf.get(word);
          if (r === undefined) {
            const o = i * 4;
            r = -1;
            if (mapPx[o + 3] >= 128) {
              for (let k = 0; k < K3_PARTS.length; k++) {
                const c = K3_PARTS[k].rgb;
                if (Math.abs(mapPx[o] - c[0]) <= SPLIT_TOL && Math.abs(mapPx[o + 1] - c[1]) <= SPLIT_TOL && Math.abs(mapPx[o + 2] - c[2]) <= SPLIT_TOL) { r = k; break; }
              }
            }
            partOf.set(word, r);
          }
          lastPart = r;
        }
        if (lastPart < 0) continue;
        label[i] = lastPart + 1;
        const b = boxes[lastPart];
        if (x < b[0]) b[0] = x; if (y < b[1]) b[1] = y; if (x > b[2]) b[2] = x; if (y > b[3]) b[3] = y;
      }
    }
    const parts = [];
    const encodes = [];
    for (let r = 0; r < K3_PARTS.length; r++) {
      const b = boxes[r];
      if (b[2] < 0) continue; // no pixel of this colour
      const part = K3_PARTS[r], mark = r + 1;
      // Grown by one pixel and dilated by one (3 × 3, done as two separable passes): closes
      // the anti-aliasing seams between neighbouring regions.
      const x0 = Math.max(0, b[0] - 1), y0 = Math.max(0, b[1] - 1), x1 = Math.min(W - 1, b[2] + 1), y1 = Math.min(H - 1, b[3] + 1);
      const bw = x1 - x0 + 1, bh = y1 - y0 + 1;
      const own = new Uint8Array(bw * bh);
      await breathe();
      for (let y = 0; y < bh; y++) { const row = (y + y0) * W + x0; for (let x = 0; x < bw; x++) if (label[row + x] === mark) own[y * bw + x] = 1; }
      await breathe();
      const wide = new Uint8Array(bw * bh);
      for (let y = 0; y < bh; y++) {
        const o = y * bw;
        for (let x = 0; x < bw; x++) if (own[o + x] || (x > 0 && own[o + x - 1]) || (x + 1 < bw && own[o + x + 1])) wide[o + x] = 1;
      }
      const dd = new Uint8ClampedArray(bw * bh * 4), md = new Uint8ClampedArray(bw * bh * 4);
      const [cr, cg, cb] = part.rgb;
      await breathe();
      // A pixel is four bytes: copied as one word.
      const dd32 = new Uint32Array(dd.buffer), md32 = new Uint32Array(md.buffer);
      const maskWord = new Uint32Array(Uint8ClampedArray.of(cr, cg, cb, 255).buffer)[0];
      for (let y = 0; y < bh; y++) {
        if (y % 128 === 0) await breathe();
        const from = (y + y0) * W + x0, row = y * bw;
        for (let x = 0; x < bw; x++) {
          const i = row + x;
          if (!(wide[i] || (y > 0 && wide[i - bw]) || (y + 1 < bh && wide[i + bw]))) continue;
          dd32[i] = draw32[from + x];
          md32[i] = maskWord;
        }
      }
      const cut = { r, x0, y0, bw, bh, display: null, mask: null };
      parts.push(cut);
      // The encoders run side by side; nothing is kept until all are done.
      encodes.push(Promise.all([pixelsToPng(dd, bw, bh), pixelsToPng(md, bw, bh)]).then(([display, mask]) => { cut.display = display; cut.mask = mask; }));
    }
    await Promise.all(encodes);
    return parts;
  }

  // One job for a fresh worker: {W, H, parts} with the parts' PNG bytes, or null when the page
  // has no workers or the worker could not do it (the caller then does that step on its own
  // thread). Pixel buffers in the job are handed over, not copied: they are gone from the page
  // afterwards.
  function cutInWorker(job, transfer) {
    if (typeof root.Worker !== 'function' || !workerBase) return Promise.resolve(null);
    return new Promise((resolve) => {
      let w;
      try { w = new root.Worker(workerBase + 'body-split-worker.js'); } catch (_) { resolve(null); return; }
      const done = (v) => { try { w.terminate(); } catch (_) { /* ended */ } resolve(v); };
      w.onmessage = (ev) => {
        const m = ev && ev.data;
        if (!m || !m.ok || !Array.isArray(m.parts) || !(m.W > 0 && m.H > 0)) { done(null); return; }
        done({ W: m.W, H: m.H, parts: m.parts.map((c) => Object.assign({}, c, {
          display: new root.Blob([c.display], { type: 'image/png' }), mask: new root.Blob([c.mask], { type: 'image/png' }),
          hit: c.hit && c.hit.data ? Object.assign({}, c.hit, { data: new Uint8Array(c.hit.data) }) : null,
        })) });
      };
      w.onerror = (ev) => { if (ev && typeof ev.preventDefault === 'function') ev.preventDefault(); done(null); };
      try { w.postMessage(job, transfer || []); } catch (_) { done(null); }
    });
  }
  // The body's two images as addresses a worker can fetch (its own base is presets/), or null
  // off a page.
  function bodyImageUrls() {
    try {
      const base = root.document && root.document.baseURI;
      return base ? { map: new URL(BODY_MAP, base).href, drawing: new URL(BODY_IMAGE, base).href } : null;
    } catch (_) { return null; }
  }

  // opts.inThread: cut on the page's thread even where a worker could (the two are compared).
  async function splitK3Body(op, opts) {
    op = guard(op);
    const inWorker = !(opts && opts.inThread);
    // Decoding the two 2000 × 3000 images and reading their pixels takes the page's thread for
    // a few hundred milliseconds in one go, right after a first start's first frame, and the
    // window shows no picture until that is over: a worker that can decode and draw reads them
    // itself. Where it cannot, the page reads them and the worker still does the cut.
    const urls = inWorker ? bodyImageUrls() : null;
    let done = urls ? await cutInWorker({ images: urls }) : null;
    op.check();
    let W, H, cuts;
    if (done) ({ W, H, parts: cuts } = done);
    else {
      const [drawing, map] = await Promise.all([loadImage(BODY_IMAGE), loadImage(BODY_MAP)]);
      op.check();
      [W, H] = sizeOf(map);
      if (!(W > 0 && H > 0)) throw fail('剪影图尺寸为 0');
      // The drawing is redrawn at the map's size so that pixels correspond.
      const read = () => [pixelsOf(map, W, H), pixelsOf(drawing, W, H)];
      let px = read();
      if (inWorker) {
        done = await cutInWorker({ W, H, map: px[0], drawing: px[1] }, [px[0].buffer, px[1].buffer]);
        op.check();
        if (done) cuts = done.parts;
        else if (px[0].byteLength === 0) px = read(); // handed to a worker that failed
      }
      if (!cuts) {
        // Seconds of pixel work must not freeze the page: the loops hand the thread back every
        // few milliseconds.
        let slice = performance.now();
        const pause = async () => {
          if (performance.now() - slice < 12) return;
          await new Promise((r) => setTimeout(r, 0));
          op.check();
          slice = performance.now();
        };
        cuts = await cutBody(px[0], px[1], W, H, pause);
      }
    }
    op.check();
    const parts = [];
    for (const c of cuts) {
      const part = K3_PARTS[c.r];
      const a = { id: part.id, name: part.name, icon: part.icon, x: c.x0 / W, y: c.y0 / H, w: c.bw / W, h: c.bh / H, z: c.r, hidden: false, builtin: false, display: c.display, mask: c.mask };
      // A hit map the worker built from this very mask is stored with the part, as the start
      // would store one it built itself: the start then decodes none of the masks again, and
      // a first start ended before its hit maps were written leaves no decoding to the next.
      const key = c.hit ? await hitKeyOf(c.mask) : '';
      if (key) a.hitMap = { key, w: c.hit.w, h: c.hit.h, mode: c.hit.mode, data: c.hit.data };
      parts.push(a);
    }
    op.check();
    return { parts, aspect: W / H };
  }

  // A wrench in a 24×24 box, drawn at 256 px; the mask is the same glyph in white.
  const WRENCH = 'M14.7 6.3a1 1 0 0 0 0 1.4l1.6 1.6a1 1 0 0 0 1.4 0l3.77-3.77a6 6 0 0 1-7.94 7.94l-6.91 6.91a2.12 2.12 0 0 1-3-3l6.91-6.91a6 6 0 0 1 7.94-7.94l-3.76 3.76z';
  const wrenchSvg = (fill) => '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 24 24"><path fill="' + fill + '" d="' + WRENCH + '"/></svg>';
  function factoryToolAsset() {
    return { id: TOOL_ID, name: '工具', icon: 'wrench', x: 0.72, y: 0.02, w: 0.16, h: 0.12, z: 999, hidden: true, builtin: true,
      display: new root.Blob([wrenchSvg('rgba(235,240,250,.92)')], { type: 'image/svg+xml' }), mask: new root.Blob([wrenchSvg('#ffffff')], { type: 'image/svg+xml' }) };
  }
  const mattingDefaults = () => clone(DEFAULTS.matting);
  const segmentDefaults = () => clone(DEFAULTS.segment);
  const sam2Defaults = () => clone(DEFAULTS.sam2);
  const glowDefaults = () => clone(DEFAULTS.glow);

  function selfCheck() {
    const bad = [], boxes = [];
    const pct = (v) => (Number(v) * 100).toFixed(1);
    for (const a of mem.assets) {
      const h = a._hit;
      if (!h) bad.push(a.id + '(选区图没读出来)');
      else if (!h.data.some((v) => v)) bad.push(a.id + '(选区图全透明, 点不到)');
      if (!(a.w > 0.001) || !(a.h > 0.001)) bad.push(a.id + '(尺寸几乎为0)');
      boxes.push(a.id + ' ' + pct(a.x) + ',' + pct(a.y) + ' ' + pct(a.w) + '×' + pct(a.h) + '/' + (h ? h.mode : '无'));
    }
    return { total: mem.assets.length, bad, boxes, aspect: mem.canvasAspect };
  }

  // ── catalogues ──────────────────────────────────────────────────────────────────
  const itemsOf = (catalog) => (catalog && catalog.presets && typeof catalog.presets === 'object' && !Array.isArray(catalog.presets) ? Object.values(catalog.presets) : Array.isArray(catalog) ? catalog : []);
  const versionOf = (catalog) => { const v = Number(catalog && catalog.version); return Number.isFinite(v) && v > 0 ? v : 1; };

  async function importComfyCatalog(catalog, options, op) {
    op = guard(op);
    const items = itemsOf(catalog);
    const version = versionOf(catalog);
    if (version >= 3) return cloudTemplateUpgrade(items, version, op);
    const now = nowIso();
    const res = await importPresets(items, {
      overwrite: !!(options && options.overwrite),
      prepare: (item) => Object.assign({ source: 'comfyui-migration', importedAt: str(item && item.importedAt) || now },
        version === 2 ? { id: item.id + '@catalog-v' + version, builtinCatalogId: item.id, builtinCatalogVersion: version } : {}),
    }, op);
    if (version === 2) {
      const superseded = [];
      for (const item of items) {
        const old = presetById(item.id);
        const wrongFamily = old && old.workflow && Object.values(old.workflow).some((n) => n && /^TextEncodeQwenImageEdit/.test(str(n.class_type)));
        if (old && old.source === 'comfyui-migration' && old.sourceKind === 'forge' && wrongFamily) {
          superseded.push(Object.assign({}, old, { needsReview: true, supersededBy: item.id + '@catalog-v2', migrationState: 'superseded-invalid-template',
            metadata: Object.assign({}, old.metadata || {}, { supersededReason: '旧版用错了模型家族的模板，已由内置目录 v2 取代' }), updatedAt: now }));
        }
      }
      if (superseded.length) await putPresets(superseded, op);
    }
    return Object.assign({ catalogVersion: version }, res);
  }

  async function cloudTemplateUpgrade(items, version, op) {
    const res = { catalogVersion: version, added: 0, skipped: 0, replaced: 0 };
    const now = nowIso();
    const writes = new Map();
    for (const item of items) {
      if (!item || typeof item.id !== 'string') continue;
      const base = item.id.replace(/@catalog-v\d+$/, '');
      const newId = base + '@catalog-v' + version;
      // A record upgraded in place keeps its old id; it counts as this version's copy, so a
      // forced re-import never lists one factory preset twice.
      const current = mem.presets.some((p) => p.source === 'comfyui-migration' && !p.supersededBy && p.builtinCatalogId === base && (Number(p.builtinCatalogVersion) || 1) >= version);
      if (presetById(newId) || writes.has(newId) || current) { res.skipped++; continue; }
      const older = mem.presets.filter((p) => p.source === 'comfyui-migration' && !p.supersededBy && (p.builtinCatalogId === base || p.id === base) && (Number(p.builtinCatalogVersion) || 1) < version)
        .sort((a, b) => (Number(b.builtinCatalogVersion) || 1) - (Number(a.builtinCatalogVersion) || 1));
      const fresh = normalizePreset(Object.assign(clone(item), { source: 'comfyui-migration', builtinCatalogId: base, builtinCatalogVersion: version, importedAt: now, createdAt: now, updatedAt: now }));
      if (!older.length) {
        fresh.id = newId;
        fresh.category = validCategory(fresh.category);
        writes.set(newId, fresh);
        res.added++;
        continue;
      }
      const keep = older[0];
      const edited = trimEnd(keep.content) !== trimEnd(keep.legacyForgeParameters && keep.legacyForgeParameters.positivePrompt) && trimEnd(keep.content) !== trimEnd(fresh.content);
      const rec = Object.assign(fresh, {
        id: keep.id, title: keep.title || fresh.title, category: keep.category, starred: !!keep.starred, createdAt: keep.createdAt || now,
        content: edited ? keep.content : fresh.content,
      });
      if (typeof keep.order === 'number') rec.order = keep.order; else delete rec.order;
      writes.set(rec.id, rec);
      res.replaced++;
      for (const p of older.slice(1)) {
        writes.set(p.id, Object.assign({}, p, { needsReview: true, supersededBy: keep.id, migrationState: 'superseded', reviewReasons: ['这条是旧版，已升级到「' + (rec.title || base) + '」'], updatedAt: now }));
      }
    }
    if (writes.size) await putPresets(Array.from(writes.values()), op);
    return res;
  }

  // An older cloud backup dropped "key" from parameter bindings (it looked like a secret);
  // the catalogue knows the key of the binding on the same node input.
  async function repairBindingKeys(catalog, op) {
    const templates = catalog && catalog.templates && typeof catalog.templates === 'object' ? catalog.templates : {};
    const byItem = new Map(itemsOf(catalog).map((i) => [i && i.id, i]));
    const fixed = [];
    for (const p of mem.presets) {
      const lists = [p.parameterBindings, p.workflow && p.workflow.parameterBindings].filter(Array.isArray);
      if (!lists.some((l) => l.some((b) => b && typeof b === 'object' && !b.key))) continue;
      const ref = byItem.get(p.builtinCatalogId) || templates[p.platformPresetId];
      const refBindings = ref && Array.isArray(ref.parameterBindings) ? ref.parameterBindings : [];
      const next = clone(p);
      let repaired = 0;
      for (const l of [next.parameterBindings, next.workflow && next.workflow.parameterBindings].filter(Array.isArray)) {
        for (const b of l) {
          if (!b || typeof b !== 'object' || b.key) continue;
          const m = refBindings.find((r) => r && String(r.nodeId) === String(b.nodeId) && String(r.input) === String(b.input) && r.key);
          if (m) { b.key = m.key; repaired++; }
        }
      }
      if (repaired) fixed.push(next);
    }
    if (fixed.length) {
      await putPresets(fixed, op);
      console.warn('[预设] ' + fixed.length + ' 条预设的参数名被老的云备份删掉过，已按内置目录补回');
    }
    return fixed.length;
  }

  async function upgradeLegacyForgePresets(catalog, op) {
    op = guard(op);
    const F = root.K4ForgeConvert;
    const version = versionOf(catalog);
    if (!F || !catalog || !catalog.templates || version < 3) return { skipped: true };
    const out = [];
    let converted = 0, blocked = 0;
    for (const p of mem.presets) {
      if (p.source === 'comfyui-migration' || p.sourceKind !== 'forge' || !p.legacyForgeParameters) continue;
      if (p.workflow && !p.needsReview) continue;
      if ((Number(p.forgeConversion && p.forgeConversion.catalogVersion) || 0) >= version) continue;
      const result = F.convert(p.legacyForgeParameters, catalog);
      const rec = normalizePreset(F.toPreset(result, p, catalog));
      const legacy = p.legacyForgeParameters;
      const legacyPrompt = legacy && (legacy.positivePrompt !== undefined ? legacy.positivePrompt : legacy.prompt);
      if (trimEnd(p.content) !== trimEnd(legacyPrompt)) rec.content = p.content;
      rec.updatedAt = nowIso();
      out.push(rec);
      if (result.ok) converted++; else blocked++;
    }
    if (out.length) await putPresets(out, op);
    return { converted, blocked };
  }

  async function importBuiltInComfyCatalog(force, op) {
    op = guard(op);
    try {
      // The page loads the catalogue as its script; without it there is nothing to import.
      const catalog = root.__K4_FORGE_COMFY_CATALOG__;
      if (!catalog || (!force && root.__K4_IMPORT_COMFY_CATALOG__ === false)) return { skipped: true };
      try { await upgradeLegacyForgePresets(catalog, op); } catch (e) { if (isGuardError(e)) throw e; console.warn('[预设] 旧 Forge 预设升级失败：' + messageOf(e)); }
      try { await repairBindingKeys(catalog, op); } catch (e) { if (isGuardError(e)) throw e; console.warn('[预设] 参数名修复失败：' + messageOf(e)); }
      const version = versionOf(catalog);
      const canvas = (await getMeta(op, CANVAS_KEY)) || {};
      if (!force && canvas.forgeComfyCatalogImportedAt && (Number(canvas.forgeComfyCatalogVersion) || 1) >= version) return { skipped: true, alreadyImported: true };
      const r = await importComfyCatalog(catalog, {}, op);
      await saveMeta({ forgeComfyCatalogImportedAt: nowIso(), forgeComfyCatalogCount: r.added, forgeComfyCatalogVersion: version }, op);
      return r;
    } catch (e) {
      if (isGuardError(e)) throw e;
      console.warn('[预设] 内置工作流目录没导入：' + messageOf(e));
      return { skipped: true, error: messageOf(e) };
    }
  }
  const refreshBuiltInComfyCatalog = (op) => importBuiltInComfyCatalog(true, op);

  async function installQwenFactory(bundle, op) {
    op = guard(op);
    const version = Number(bundle && bundle.version);
    const items = bundle && Array.isArray(bundle.items) ? bundle.items : null;
    if (!(version > 0) || !items) return { skipped: true };
    const canvas = (await getMeta(op, CANVAS_KEY)) || {};
    if (Number(canvas.qwenFactoryVersion) >= version) return { skipped: true, alreadyInstalled: true };
    const trashed = new Set((await loadTrash(op)).map((e) => e.preset && e.preset.id));
    op.check();
    const now = nowIso();
    const res = { version, added: 0, updated: 0, kept: 0 };
    const records = [];
    for (const item of items) {
      if (!item || typeof item.id !== 'string' || typeof item.content !== 'string' || trashed.has(item.id)) continue;
      const factory = {
        kind: KIND_PROMPT, presetSet: 'qwen', source: 'qwen-factory', qwenFactory: version, qwenFactoryContent: item.content,
        qwenImages: Number(item.qwenImages) > 0 ? Number(item.qwenImages) : 1, qwenNote: str(item.qwenNote), qwenOutputLayer: str(item.qwenOutputLayer), sourceTitle: str(item.sourceTitle),
      };
      const existing = presetById(item.id);
      if (!existing) {
        records.push(normalizePreset(Object.assign({ id: item.id, title: item.title, content: item.content, order: item.order, category: validCategory(item.category), createdAt: now, updatedAt: now }, factory)));
        res.added++;
        continue;
      }
      const edited = existing.content !== existing.qwenFactoryContent;
      const rec = Object.assign({}, existing, factory, { updatedAt: now, content: edited ? existing.content : item.content });
      records.push(rec);
      if (edited) res.kept++; else res.updated++;
    }
    await putPresets(records, op, TEXT.qwenFailed, [[CANVAS_KEY, Object.assign({}, canvas, { qwenFactoryVersion: version })]]);
    return res;
  }

  // ── start-up ────────────────────────────────────────────────────────────────────
  function creativeDefaults(def) {
    if (!def || def.module !== 'K4CreativeTools') return {};
    const core = root.K4CreativeCore;
    let initial = {};
    try { if (core && typeof core.initial === 'function') initial = core.initial() || {}; } catch (_) { initial = {}; }
    return Object.assign({}, initial, { mode: def.mode });
  }

  async function startUp(op) {
    // 1. canvas record
    let canvas = (await getMeta(op, CANVAS_KEY)) || {};
    if (Number(canvas.canvasAspect) > 0) mem.canvasAspect = Number(canvas.canvasAspect);
    // 2. the built-in body, once per account
    let list = (await getAllOf(op, 'assets')) || [];
    if (!list.length && !canvas.bodySplitDone) {
      try {
        const split = await splitK3Body(op);
        const patch = { bodySplitDone: true, bodySplitAt: Date.now(), bodySplitCount: split.parts.length, canvasAspect: split.aspect };
        canvas = Object.assign({}, canvas, patch);
        await run(op, ['assets', 'meta'], 'readwrite', (c) => {
          for (const a of split.parts) c.put('assets', storedAsset(a), a.id);
          c.put('meta', canvas, CANVAS_KEY);
        });
        list = split.parts;
        mem.canvasAspect = split.aspect;
      } catch (e) {
        if (isGuardError(e)) throw e;
        mem.lastError = '内置剪影切割失败: ' + messageOf(e);
        report('PRESET_SILHOUETTE_FAILED', { message: messageOf(e) });
      }
    }
    op.check();
    const putAsset = async (a) => { await run(op, ['assets'], 'readwrite', (c) => c.put('assets', storedAsset(a), a.id)); list.push(a); };
    // 3. the factory tool asset
    if (!list.some((a) => a.id === TOOL_ID)) {
      try { await putAsset(factoryToolAsset()); } catch (e) { if (isGuardError(e)) throw e; console.warn('[预设] 工具素材没建上：' + messageOf(e)); }
    }
    // 4. tool silhouettes and the one-shot tool-pin migration
    const TS = root.K4ToolSilhouettes;
    if (TS) {
      try {
        await TS.ensureHub({ assets: list, putAsset, check: op.check });
        await TS.ensure({ assets: list, putAsset, check: op.check });
        if (typeof TS.isFactoryAsset === 'function' && typeof TS.get === 'function' && !canvas['toolPinsHiddenByDefault.v1']) {
          for (const a of list) {
            if (!a.hidden && TS.get(null, null, a.id) && TS.isFactoryAsset(a)) { a.hidden = true; await run(op, ['assets'], 'readwrite', (c) => c.put('assets', storedAsset(a), a.id)); }
          }
          canvas = await saveMeta({ 'toolPinsHiddenByDefault.v1': true }, op);
        }
      } catch (e) {
        if (isGuardError(e)) throw e;
        report('PRESET_SILHOUETTE_FAILED', { message: '独立工具剪影初始化未完成：' + messageOf(e) });
      }
    }
    op.check();
    // 5. mirror and hydration
    for (const a of mem.assets) revokeAsset(a);
    mem.assets = list.slice().sort(byZ);
    const built = await Promise.all(mem.assets.map((a) => hydrate(a)));
    op.check();
    revision++;
    // Maps built now are kept for the next start; without them it only decodes again.
    const fresh = mem.assets.filter((a, i) => built[i]);
    if (fresh.length) {
      try { await run(op, ['assets'], 'readwrite', (c) => { for (const a of fresh) c.put('assets', storedAsset(a), a.id); }); } catch (e) {
        if (isGuardError(e)) throw e;
        console.warn('[预设] 选区命中图没存下（下次启动重算）：' + messageOf(e));
      }
    }
    // 6. self-check
    mem.selfCheck = selfCheck();
    // 7. presets; old inline reference images move into the reference store
    mem.presets = (await getAllOf(op, 'presets')) || [];
    for (const p of mem.presets.slice()) {
      if (!Array.isArray(p.refImages) || !p.refImages.some((r) => r && !r.assetId)) continue;
      try { await savePreset(p, op); } catch (e) {
        if (isGuardError(e)) throw e;
        mirrorPreset(Object.assign({}, p, { refImages: [{ name: '参考图读取失败', missing: true }] }));
        report('PRESET_REFERENCE_FAILED', { presetId: p.id, message: messageOf(e) });
      }
    }
    // 8. factory tool presets (a deleted one comes back)
    for (const [id, title, kind] of FACTORY_TOOL_PRESETS) {
      if (presetById(id)) continue;
      try { await savePreset({ id, title, kind, category: TOOL_ID, _isFactory: true, source: 'builtin-tool', content: JSON.stringify(DEFAULTS[kind]) }, op); } catch (e) { if (isGuardError(e)) throw e; console.warn('[预设] 工具预设 ' + id + ' 没建上：' + messageOf(e)); }
    }
    // 9. launcher presets of the tools
    if (TS) {
      try { await TS.ensure({ presets: mem.presets.slice(), putPreset: (p) => savePreset(p, op), normalize: normalizePreset, defaults: creativeDefaults, check: op.check }); } catch (e) {
        if (isGuardError(e)) throw e;
        report('PRESET_SAVE_FAILED', { message: '独立工具预设初始化未完成：' + messageOf(e) });
      }
    }
    // 10. the built-in workflow catalogue
    await importBuiltInComfyCatalog(false, op);
    // 11. Qwen factory presets
    const bundle = root.__K4_QWEN_FACTORY_PRESETS__;
    if (bundle) {
      try { await installQwenFactory(bundle, op); } catch (e) {
        if (isGuardError(e)) throw e;
        console.warn('[预设] 开源模型出厂预设没装上：' + messageOf(e));
        report('PRESET_SAVE_FAILED', { message: '开源模型出厂预设没装上：' + messageOf(e) });
      }
    }
    op.check();
    // 12. a record without kind is a prompt preset (stored records are rewritten on next save)
    for (const p of mem.presets) if (!p.kind) p.kind = KIND_PROMPT;
    // 13. the one-shot unlock and de-duplication
    let dedupe = null;
    if (typeof hooks.startup === 'function') {
      try { dedupe = await hooks.startup(op); } catch (e) { if (isGuardError(e)) throw e; report('PRESET_DEDUP_FAILED', { message: messageOf(e) }); }
    }
    op.check();
    // 14. ready
    mem.ready = true;
    return { assets: mem.assets.length, presets: mem.presets.length, migrated: !!canvas.k3Migrated, firstRun: !canvas.k3Migrated, dedupe };
  }

  function init() {
    if (initPromise) return initPromise;
    const op = storageOp();
    const p = startUp(op);
    initPromise = p;
    p.catch(() => { if (initPromise === p) initPromise = null; });
    return p;
  }

  function rebindStorage() {
    epoch++;
    revision++;
    for (const t of openTx) { try { t.abort(); } catch (_) { /* already finished */ } }
    openTx.clear();
    if (db) { try { db.close(); } catch (_) { /* closed */ } }
    db = null;
    openPromise = null;
    initPromise = null;
    for (const a of mem.assets) revokeAsset(a);
    mem.assets = [];
    mem.presets = [];
    mem.ready = false;
    mem.lastError = '';
    mem.selfCheck = null;
    mem.canvasAspect = DEFAULT_ASPECT;
  }

  async function wipe() {
    const op = storageOp();
    await run(op, STORES, 'readwrite', (c) => { for (const s of STORES) c.store(s).clear(); });
    for (const a of mem.assets) revokeAsset(a);
    mem.assets = []; mem.presets = []; mem.ready = false; mem.canvasAspect = DEFAULT_ASPECT;
    revision++;
  }

  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => rebindStorage());

  // The modules that add operations to the store (sync, de-duplication, previous-generation
  // import) get its internals through `extend`, so every write keeps the one transaction
  // helper, account guard and mirror rule.
  const hooks = {};
  const kit = {
    mem, hooks, run, getMeta, guard, storageOp, fail, isGuardError, accountChanged, report, messageOf, clone, nowIso, uid,
    CANVAS_KEY, TRASH_KEY, REF_PREFIX, REF_MAX_BYTES, AGENT_INBOX_ID, UNSORTED_ID, storedMax, pruneTrash, putIn,
    normalizePreset, prepareReferenceImages, storedRef, referenceDescriptor, referenceCleanup, validCategory, isToolKind,
    presetById, mirrorPreset, mirrorDrop, putPresets, upgradeLegacyForgePresets, visible, saveMeta, loadTrash,
  };

  const PRESETS = {
    UNSORTED_ID, TOOL_ID, AGENT_INBOX_ID, KIND_PROMPT, KIND_MATTING, KIND_SEGMENT, KIND_SAM2, KIND_GLOW, K3_PARTS, HIT_MAX,
    get TOOL_KINDS() { return toolKinds(); },
    mem, uid, storageOp, init, wipe, rebindStorage, assetVersion: () => revision,
    assets, assetById, createAsset, saveAsset, deleteAsset, hitTest, canvasAspect, setCanvasAspect, saveMeta,
    presets, presetById, savePreset, deletePreset, listByCategory, countByCategory, search, reorder, visible, presetLocked,
    presetParams, normalizePreset, isToolKind, mattingDefaults, segmentDefaults, sam2Defaults, glowDefaults,
    loadTrash, applyPresetEdits, toolOrder, saveToolOrder,
    createReferenceAsset, prepareReferenceImages, resolveReferenceImages, referenceDescriptor, referenceCleanup,
    exportPresetsJson, exportPresetsPortable, importPresets, exportSilhouette, importSilhouette,
    blobToDataUrl, dataUrlToBlob, loadImage, canvasToBlob, pixelsToPng, buildHitData, splitK3Body,
    importComfyCatalog, refreshBuiltInComfyCatalog, upgradeLegacyForgePresets, installQwenFactory,
    extend(factory) { Object.assign(PRESETS, factory(kit)); return PRESETS; },
  };
  root.PRESETS = PRESETS;
  // The body split's worker loads this file for the images' pixels, the cut and the hit maps;
  // nothing else runs there.
  if (typeof root.document === 'undefined') Object.assign(PRESETS, { cutBody, decodeImage, pixelsOf });
})(typeof window !== 'undefined' ? window : self);
