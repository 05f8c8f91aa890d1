/* BG — background images and theme colours of every card surface (main cards, zone tiles,
 * detail cards, the task preview, free-placement slots and the four error levels). Images are
 * stored as JPEG blobs in IndexedDB (never base64 in local storage), kept as object URLs for
 * the style sheets, and each image's hue becomes its card's edge glow. Images and colours
 * follow the computer, not the account; the copy older versions kept per account is taken
 * over once. An epoch counter captured at the start of every asynchronous step is the only
 * guard: work begun for a previous account never touches the new account's data. */
(function (root) {
  'use strict';

  const BASE = { card: [300, 400], detail: [300, 400], zone: [200, 88], task: [572, 150], free: [300, 110] };
  const ERROR_BASE = { L1: [300, 50], L2: [300, 100], L3: [300, 100], L4: [300, 100] };
  const ERROR_DEFAULTS = Object.freeze({
    L1: 'linear-gradient(135deg, rgba(42,86,122,.96), rgba(22,31,47,.98))',
    L2: 'linear-gradient(135deg, rgba(52,93,82,.96), rgba(22,34,39,.98))',
    L3: 'linear-gradient(135deg, rgba(112,76,52,.96), rgba(38,29,28,.98))',
    L4: 'linear-gradient(135deg, rgba(112,54,62,.98), rgba(39,22,28,.99))',
  });
  const ERROR_GLOW = { L1: '212 100% 68%', L2: '142 69% 58%', L3: '32 100% 68%', L4: '0 84% 65%' };
  const LEGACY = { 'zone.engines.all': 'zone.engines.engine', 'detail.engines.all': 'detail.engines.engine' };
  const NEUTRAL = '#0e121a';
  const NEUTRAL_GLOW = '220 20% 60%';
  const ERROR_SHADE = 'linear-gradient(180deg, rgba(10,13,20,.52), rgba(10,13,20,.28) 42%, rgba(10,13,20,.5)),';
  const STORE = 'bg';

  const urls = new Map();
  const blobs = new Map();
  let colours = null;       // slot key -> {h, s, l} | null, read from local storage on demand
  let epoch = 0;
  let ready = false;
  let scale = 4;
  let solid = null;         // {colour, glow}
  let dbPromise = null;
  let dbOpenName = '';

  const S = () => root.LUMIVANDER_STORAGE || null;
  function dbName() { const s = S(); return s ? (s.localDbName ? s.localDbName('theme') : s.dbName('theme')) : 'k5.theme'; }
  function accountDbName() { const s = S(); return s && s.localDbName ? s.dbName('theme') : ''; }
  function colourKey() { const s = S(); return s ? (s.localKey ? s.localKey('k5.cardtheme') : s.key('k5.cardtheme')) : 'k5.cardtheme'; }
  function takeoverKey() { const s = S(); return s && s.localKey ? s.localKey('theme-from-account.v1') : ''; }
  const log = (...a) => { try { root.console.warn('[背景]', ...a); } catch (_) {} };
  const report = (code, message) => { try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report(code, { message }); } catch (_) {} };
  const fire = () => { try { root.dispatchEvent(new root.CustomEvent('lumivander:background-change')); } catch (_) {} };

  // ── Keys and sizes ──────────────────────────────────────────────────────────────────
  function slotKey(kind, card, zone) {
    if (kind === 'card') return 'card.' + card;
    if (kind === 'zone' || kind === 'detail') return kind + '.' + card + '.' + zone;
    return String(kind);
  }
  function normalizeErrorLevel(level) { const l = String(level || '').toUpperCase(); return ERROR_BASE[l] ? l : 'L2'; }
  function errorKey(level) { return 'error.' + normalizeErrorLevel(level); }
  function targetFor(key) {
    const k = String(key || '');
    const kind = k.split('.')[0];
    const base = kind === 'error' ? ERROR_BASE[normalizeErrorLevel(k.split('.')[1])] : (BASE[kind] || BASE.card);
    return { w: base[0] * scale, h: base[1] * scale };
  }
  function setScale(v) { const n = Number(v); if (n === 1 || n === 2 || n === 4) scale = n; return scale; }

  // ── Database ────────────────────────────────────────────────────────────────────────
  const request = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
  function openNamed(name) {
    return new Promise((resolve, reject) => {
      const req = root.indexedDB.open(name, 1);
      req.onupgradeneeded = () => { if (!req.result.objectStoreNames.contains(STORE)) req.result.createObjectStore(STORE); };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
  }
  function db() {
    const name = dbName();
    if (!dbPromise || dbOpenName !== name) { dbOpenName = name; dbPromise = openNamed(name); dbPromise.catch(() => { dbPromise = null; }); }
    return dbPromise;
  }
  function closeDb() { const p = dbPromise; dbPromise = null; if (p) p.then((d) => d.close(), () => {}); }
  async function storeOp(mode, fn, name) {
    const d = name ? await openNamed(name) : await db();
    try {
      const tx = d.transaction(STORE, mode);
      const done = new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onabort = tx.onerror = () => reject(tx.error || new Error('事务失败')); });
      const r = await fn(tx.objectStore(STORE));
      await done;
      return r;
    } finally { if (name) d.close(); }
  }
  async function readAll(name) {
    return storeOp('readonly', async (st) => {
      const [keys, values] = await Promise.all([request(st.getAllKeys()), request(st.getAll())]);
      return keys.map((k, i) => [String(k), values[i]]);
    }, name);
  }

  // ── Theme colours ───────────────────────────────────────────────────────────────────
  function loadColours() {
    if (colours) return colours;
    try { const v = JSON.parse(root.localStorage.getItem(colourKey()) || '{}'); colours = v && typeof v === 'object' ? v : {}; } catch (_) { colours = {}; }
    return colours;
  }
  function saveColours() { try { root.localStorage.setItem(colourKey(), JSON.stringify(loadColours())); } catch (e) { log('主题色没存下', e && e.message); } }
  function getThemeColor(key) { const c = loadColours()[key]; return c && typeof c === 'object' ? c : null; }
  function themeCss(key, alpha) {
    const c = getThemeColor(key);
    if (!c) return null;
    return 'hsla(' + c.h + ', ' + c.s + '%, ' + c.l + '%, ' + (alpha === undefined ? 1 : alpha) + ')';
  }

  function thumbPixels(img) {
    try {
      const c = root.document.createElement('canvas');
      c.width = 32; c.height = 32;
      const g = c.getContext('2d', { willReadFrequently: true });
      g.drawImage(img, 0, 0, 32, 32);
      return g.getImageData(0, 0, 32, 32).data;
    } catch (_) { return null; } // a tainted canvas or a decode failure
  }
  // The most saturated mid-light pixel's hue, at a fixed brightness that reads on a dark card.
  function pickFromPixels(px) {
    let best = -1, hue = 0, sat = 0;
    for (let i = 0; i < px.length; i += 4) {
      const r = px[i] / 255, g = px[i + 1] / 255, b = px[i + 2] / 255;
      const max = Math.max(r, g, b), min = Math.min(r, g, b);
      if (max === min) continue;
      const l = (max + min) / 2;
      const d = max - min;
      const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
      let h;
      if (max === r) h = ((g - b) / d + (g < b ? 6 : 0)) * 60;
      else if (max === g) h = ((b - r) / d + 2) * 60;
      else h = ((r - g) / d + 4) * 60;
      const score = s * (1 - Math.abs(l - 0.55) * 1.2);
      if (score > best) { best = score; hue = h; sat = s; }
    }
    if (best < 0 || sat < 0.15) return null;
    return { h: ((Math.round(hue) % 360) + 360) % 360, s: 78, l: 66 };
  }
  function pickThemeColor(img) { const px = thumbPixels(img); return px ? pickFromPixels(px) : null; }
  function luminanceFromPixels(px) {
    let sum = 0, n = 0;
    for (let i = 0; i < 32 * 16 * 4; i += 4) {
      if (px[i + 3] < 40) continue;
      sum += (0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2]) / 255;
      n += 1;
    }
    return n ? sum / n : null;
  }
  function meanLuminance(img) { const px = thumbPixels(img); return px ? luminanceFromPixels(px) : null; }
  function decode(url) {
    return new Promise((resolve, reject) => {
      const img = new root.Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error('图片解码失败(格式不支持?)'));
      img.src = url;
    });
  }
  const themeColorFromDataUrl = (url) => decode(url).then(pickThemeColor, () => null);
  const luminanceFromDataUrl = (url) => decode(url).then(meanLuminance, () => null);

  // ── Compression ─────────────────────────────────────────────────────────────────────
  async function compress(file, key) {
    const url = root.URL.createObjectURL(file);
    let img;
    try { img = await decode(url); } finally { root.URL.revokeObjectURL(url); }
    const { w, h } = targetFor(key);
    const c = root.document.createElement('canvas');
    c.width = w; c.height = h;
    const g = c.getContext('2d');
    g.imageSmoothingEnabled = true;
    g.imageSmoothingQuality = 'high';
    // Cover the slot, crop the overflow: the same as a CSS cover background.
    const k = Math.max(w / img.naturalWidth, h / img.naturalHeight);
    const dw = img.naturalWidth * k, dh = img.naturalHeight * k;
    g.drawImage(img, (w - dw) / 2, (h - dh) / 2, dw, dh);
    const blob = await new Promise((resolve) => { try { c.toBlob(resolve, 'image/jpeg', 0.82); } catch (_) { resolve(null); } });
    if (!blob) throw new Error('图片编码失败');
    return blob;
  }

  // ── Memory ──────────────────────────────────────────────────────────────────────────
  function putMemory(key, blob) {
    const old = urls.get(key);
    if (old) root.URL.revokeObjectURL(old);
    if (blob) { blobs.set(key, blob); urls.set(key, root.URL.createObjectURL(blob)); }
    else { blobs.delete(key); urls.delete(key); }
  }
  function dropMemory() {
    for (const u of urls.values()) root.URL.revokeObjectURL(u);
    urls.clear();
    blobs.clear();
    colours = null;
  }
  function imageKey(key) { return urls.has(key) ? key : (LEGACY[key] && urls.has(LEGACY[key]) ? LEGACY[key] : ''); }
  function getBg(key) { return urls.get(key) || ''; }
  function blobToDataUrl(blob) {
    return new Promise((resolve) => { const r = new root.FileReader(); r.onload = () => resolve(String(r.result || '')); r.onerror = () => resolve(''); r.readAsDataURL(blob); });
  }
  function getBgDataUrl(key) { const b = blobs.get(key); return b ? blobToDataUrl(b) : Promise.resolve(''); }

  // ── Painting ────────────────────────────────────────────────────────────────────────
  const quote = (u) => 'url("' + String(u).replace(/["\\\n]/g, (c) => '\\' + c) + '")';
  function surfaceOf(node) {
    const body = Array.from(node.children || []).find((c) => c.classList && c.classList.contains('z-body'));
    return body || node;
  }
  function finish(target, image, glow) {
    target.style.setProperty('--card-bg-image', image);
    target.style.setProperty('--glow-hsl', glow);
    target.style.backgroundImage = 'none';
    target.style.backgroundColor = 'transparent';
    target.style.backgroundSize = 'cover';
    target.style.backgroundPosition = 'center';
  }
  function paintNode(node, key) {
    const target = surfaceOf(node);
    const ik = imageKey(key);
    const hsl = ik ? getThemeColor(ik) : null;
    let image, glow;
    if (ik) image = quote(urls.get(ik));
    else { const c = solid ? solid.colour : NEUTRAL; image = 'linear-gradient(' + c + ', ' + c + ')'; }
    if (hsl) glow = hsl.h + ' ' + hsl.s + '% ' + hsl.l + '%';
    else glow = solid && solid.glow ? solid.glow : NEUTRAL_GLOW;
    finish(target, image, glow);
    target.classList.add('has-bg');
  }
  function paintKey(key) {
    for (const node of root.document.querySelectorAll('[data-bgkey]')) if (node.getAttribute('data-bgkey') === key) paintNode(node, key);
  }
  function applyToCard(key) {
    paintKey(key);
    for (const [modern, legacy] of Object.entries(LEGACY)) if (legacy === key) paintKey(modern);
  }
  function applyErrorToCard(node, level) {
    if (!node) return;
    const lvl = normalizeErrorLevel(level);
    const key = errorKey(lvl);
    const url = urls.get(key);
    const hsl = url ? getThemeColor(key) : null;
    finish(node, url ? ERROR_SHADE + quote(url) : ERROR_DEFAULTS[lvl], hsl ? hsl.h + ' ' + hsl.s + '% ' + hsl.l + '%' : ERROR_GLOW[lvl]);
    node.classList.toggle('has-bg', !!url);
  }
  function paintEverything() {
    // One pass over the cards: a query per key made a start with many cards quadratic.
    for (const node of root.document.querySelectorAll('[data-bgkey]')) paintNode(node, node.getAttribute('data-bgkey'));
    for (const card of root.document.querySelectorAll('.error-card[data-severity]')) applyErrorToCard(card, card.getAttribute('data-severity'));
  }

  // ── Writes ──────────────────────────────────────────────────────────────────────────
  async function setBgFromFile(key, file) {
    if (!key || !file) return { ok: false, bytes: 0, err: '缺少 key 或文件' };
    const at = epoch, name = dbName();
    let blob;
    try { blob = await compress(file, key); } catch (e) { return { ok: false, bytes: 0, err: e && e.message ? e.message : String(e) }; }
    if (at !== epoch || name !== dbName()) return { ok: false, stale: true, code: 'BG_ACCOUNT_CHANGED', bytes: 0, err: '账号已切换，已忽略旧主题写入' };
    putMemory(key, blob);
    applyToCard(key);
    fire();
    // The glow colour is computed once, when the image is stored.
    themeColorFromDataUrl(getBg(key)).then((hsl) => {
      if (at !== epoch) return;
      loadColours()[key] = hsl || null;
      saveColours();
      applyToCard(key);
    });
    try {
      await writeBlob(key, blob, at, name);
      return { ok: true, bytes: blob.size, err: null };
    } catch (e) {
      const message = e && e.message ? e.message : String(e);
      log('背景图没保存上', message);
      report('BG_SAVE_FAILED', message);
      return { ok: false, bytes: blob.size, err: '保存失败: ' + message };
    }
  }
  async function writeBlob(key, blob, at, name) {
    if (at !== epoch || name !== dbName()) throw new Error('账号已切换，已忽略旧主题写入');
    await storeOp('readwrite', (st) => (blob ? request(st.put(blob, key)) : request(st.delete(key))));
    if (at !== epoch || name !== dbName()) throw new Error('账号已切换，已忽略旧主题写入');
  }
  async function setBg(key, blob) {
    if (!key) return false;
    const at = epoch, name = dbName();
    putMemory(key, blob || null);
    if (!blob) { const c = loadColours(); if (key in c) { delete c[key]; saveColours(); } }
    applyToCard(key);
    fire();
    try { await writeBlob(key, blob || null, at, name); } catch (e) { log('背景图写入失败', e && e.message); return false; }
    return at === epoch;
  }

  // ── Loading ─────────────────────────────────────────────────────────────────────────
  async function takeOver(at) {
    const from = accountDbName();
    const mark = takeoverKey();
    if (!from || !mark || from === dbName()) return;
    if ((() => { try { return root.localStorage.getItem(mark) === '1'; } catch (_) { return true; } })()) return;
    const entries = await readAll(from);
    if (at !== epoch) return;
    const s = S();
    const signedIn = !!(s && s.isSignedInContext && s.isSignedInContext());
    let accountColours = {};
    try { accountColours = JSON.parse(root.localStorage.getItem(s.key('k5.cardtheme')) || '{}') || {}; } catch (_) {}
    const machine = await readAll();
    if (at !== epoch) return;
    const machineColours = loadColours();
    const copyIn = async () => {
      await storeOp('readwrite', async (st) => { await request(st.clear()); for (const [k, v] of entries) await request(st.put(v, k)); });
    };
    if (signedIn) {
      if (entries.length) { await copyIn(); colours = Object.assign({}, machineColours, accountColours); saveColours(); }
      else if (Object.keys(accountColours).length && !Object.keys(machineColours).length) { colours = Object.assign({}, accountColours); saveColours(); }
      if (at !== epoch) return;
      try { root.localStorage.setItem(mark, '1'); } catch (_) {}
    } else if (!machine.length && entries.length) {
      await copyIn();
      colours = Object.assign({}, accountColours, machineColours);
      saveColours();
    }
  }

  async function applyAll() {
    paintEverything();
    const at = epoch, name = dbName();
    try { await takeOver(at); } catch (e) { log('旧主题接管失败', e && e.message); }
    if (at !== epoch || name !== dbName()) return 0;
    try {
      colours = null;
      const entries = await readAll();
      if (at !== epoch || name !== dbName()) return 0;
      for (const [k, v] of entries) if (v instanceof root.Blob) putMemory(k, v);
      ready = true;
      paintEverything();
      fire();
      return entries.length;
    } catch (e) {
      log('背景图读不出来', e && e.message);
      report('BG_READ_FAILED', e && e.message ? e.message : String(e));
      ready = true;
      return 0;
    }
  }
  function rebindStorage() {
    epoch += 1;
    dropMemory();
    closeDb();
    ready = false;
    fire();
    return applyAll();
  }
  async function clearAll() {
    const at = epoch;
    dropMemory();
    try { root.localStorage.removeItem(colourKey()); } catch (_) {}
    paintEverything();
    fire();
    if (at !== epoch) return;
    await storeOp('readwrite', (st) => request(st.clear()));
  }
  function setSolid(colour, glow) { solid = colour ? { colour: String(colour), glow: glow ? String(glow) : NEUTRAL_GLOW } : null; return applyAll(); }
  function listAll() {
    return Array.from(root.document.querySelectorAll('[data-bgkey]'), (node) => {
      const key = node.getAttribute('data-bgkey');
      return { key, label: node.getAttribute('data-bglabel') || key, type: node.getAttribute('data-bgtype') || '', el: node, has: !!imageKey(key) };
    });
  }
  function usage() { let bytes = 0; for (const b of blobs.values()) bytes += b.size; return { count: blobs.size, bytes, kb: Math.round(bytes / 1024) }; }

  // The account switch stales every operation in flight; the main script then rebinds.
  root.addEventListener('lumivander:storage-context', () => { epoch += 1; });

  root.BG = {
    slotKey, errorKey, normalizeErrorLevel, targetFor,
    setBgFromFile, setBg, compress, getBg, getBgDataUrl,
    getErrorBg: (level) => getBg(errorKey(level)),
    setErrorBg: (level, blob) => setBg(errorKey(level), blob),
    setErrorBgFromFile: (level, file) => setBgFromFile(errorKey(level), file),
    getErrorBgDataUrl: (level) => getBgDataUrl(errorKey(level)),
    errorDefault: (level) => ERROR_DEFAULTS[normalizeErrorLevel(level)],
    ERROR_DEFAULTS,
    applyToCard, applyErrorToCard, applyAll, rebindStorage, clearAll, listAll,
    setSolid, setScale, getScale: () => scale, isReady: () => ready, usage,
    getThemeColor, themeCss, pickThemeColor, themeColorFromDataUrl, meanLuminance, luminanceFromDataUrl,
    _pickFromPixels: pickFromPixels,
  };
})(window);
