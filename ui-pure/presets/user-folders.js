/* K4UserFolders — the user's own "预设" and "音效" folders take effect without a restart:
 * both are looked at when the window gains focus or becomes visible and every 3 seconds while
 * it is visible; new or changed preset files are imported into the current account's
 * library, sound files become playable addresses that the result sound prefers over a
 * built-in one of the same name. A scan compares names, sizes and times only; a file is read
 * when it is new or changed. Presets edited in the program are never written back, and never
 * overwritten by a later version of their file (that version is kept beside them). */
(function (root) {
  'use strict';

  const POLL_MS = 3000;
  const MIB = 1024 * 1024;
  const SOUND_MAX = 100;
  const SOUND_TYPES = { mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg', m4a: 'audio/mp4' };
  const CURRENT_KINDS = ['prompt', 'comfyui', 'workflow', 'scene-pack', 'hemisynth', 'kao', 'forge'];
  const LEDGER_NAME = 'userFolders.presets';
  const COPY_MARKER = 'k4.userFolders.k3SoundsCopied';
  const TEXT = {
    noBridge: '这个版本没有用户文件夹接口',
    noOpen: '这个版本打不开用户文件夹',
    scanFailed: '扫描失败',
    openFailed: '打不开文件夹',
    badBytes: '外壳回的数据看不懂',
    silhouette: '这是剪影素材包，请在预设卡里用「导入」',
    migration: '这是 K3 搬家文件，请在预设卡里用「导入」',
    notPresets: '不是预设文件',
    unreadable: '读不懂这个文件',
    empty: '文件里没有预设',
    tooManySounds: '音效文件超过 100 个，后面的没读',
    kept: (n) => '有 ' + n + ' 条在软件里改过：改动保留，文件的新版本另存了一份',
  };

  const fresh = () => ({ path: '', files: [], problems: [], scannedAt: 0, error: '' });
  const states = { presets: fresh(), sounds: fresh() };
  const lastSig = { presets: null, sounds: null };
  const inflight = { presets: null, sounds: null };
  const queued = { presets: null, sounds: null };
  const sounds = new Map();
  const listeners = new Set();
  const announced = new Set();
  let outlets = { toast: null, log: null };
  let started = false;
  let forcePresets = false;

  const bridge = () => { const u = root.uiwin; return u && u.userFolders && typeof u.userFolders.scan === 'function' ? u.userFolders : null; };
  const str = (v) => (typeof v === 'string' ? v : '');
  const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const messageOf = (e) => (e && e.message ? e.message : String(e));
  const extOf = (name) => { const i = name.lastIndexOf('.'); return i < 0 ? '' : name.slice(i + 1).toLowerCase(); };
  const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  const fileSig = (f) => String(f.size) + ':' + String(f.mtime);
  function toast(text, level, ms) { if (typeof outlets.toast === 'function') { try { outlets.toast(text, level, ms); } catch (_) { /* the host's outlet */ } } }
  function log(text, level) { if (typeof outlets.log === 'function') { try { outlets.log(text, level); } catch (_) { /* the host's outlet */ } } }
  function announce(key, text) {
    if (announced.has(key)) return;
    announced.add(key);
    log(text, 'warn');
    toast(text, 'warn', 5000);
  }
  function notify(kind) { for (const fn of Array.from(listeners)) { try { fn(kind); } catch (_) { /* a listener's own fault */ } } }

  // The standard 32-bit FNV-1a over UTF-16 code units, as 8 hexadecimal digits.
  function nameHash(text) {
    let h = 2166136261;
    for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
    return h.toString(16).padStart(8, '0');
  }
  // Tag checks rather than instanceof: the bytes may come from the shell's own script world.
  function toBytes(v) {
    const tag = Object.prototype.toString.call(v);
    if (tag === '[object Uint8Array]') return v;
    if (tag === '[object ArrayBuffer]') return new Uint8Array(v);
    if (v && ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    if (Array.isArray(v) && v.every((n) => typeof n === 'number')) return Uint8Array.from(v);
    throw new Error(TEXT.badBytes);
  }
  const decodeText = (bytes) => new root.TextDecoder('utf-8').decode(bytes).replace(/^\uFEFF/, '');

  // ── storage ──────────────────────────────────────────────────────────────────────
  function ledgerKey() {
    const S = root.LUMIVANDER_STORAGE;
    return S && typeof S.key === 'function' ? S.key(LEDGER_NAME) : 'k4.userFolders.presets';
  }
  function loadLedger(key) {
    try { const v = JSON.parse(root.localStorage.getItem(key) || '{}'); return isPlain(v) ? v : {}; } catch (_) { return {}; }
  }
  function saveLedger(key, ledger) {
    try { root.localStorage.setItem(key, JSON.stringify(ledger)); } catch (e) { log('导入记录没存上：' + messageOf(e), 'warn'); }
  }

  // ── sounds ───────────────────────────────────────────────────────────────────────
  function revoke(url) { try { if (url && root.URL && typeof root.URL.revokeObjectURL === 'function') root.URL.revokeObjectURL(url); } catch (_) { /* already gone */ } }
  async function syncSounds(files) {
    const all = files.filter((f) => extOf(f.name) in SOUND_TYPES);
    const taken = all.slice(0, SOUND_MAX);
    const problems = [];
    const seen = new Map();
    for (const f of taken) {
      const ext = extOf(f.name);
      const base = f.name.slice(0, f.name.length - ext.length - 1);
      if (seen.has(base)) { problems.push({ name: f.name, error: '跟「' + seen.get(base) + '」重名（去掉扩展名后一样），只用了前一个' }); continue; }
      seen.set(base, f.name);
      const sig = fileSig(f);
      const cur = sounds.get(base);
      if (cur && cur.file === f.name && cur.sig === sig) continue;
      try {
        const bytes = toBytes(await bridge().read('sounds', f.name));
        const url = root.URL.createObjectURL(new root.Blob([bytes], { type: SOUND_TYPES[ext] || 'audio/mpeg' }));
        const old = sounds.get(base);
        if (old) revoke(old.url);
        sounds.set(base, { file: f.name, sig, url });
      } catch (e) { problems.push({ name: f.name, error: messageOf(e) }); }
    }
    for (const [base, e] of Array.from(sounds)) {
      if (seen.get(base) !== e.file) { revoke(e.url); sounds.delete(base); }
    }
    if (all.length > taken.length) problems.push({ name: '', error: TEXT.tooManySounds });
    return { problems };
  }

  // ── presets ──────────────────────────────────────────────────────────────────────
  function itemsFromText(text, name, folder) {
    let data;
    try { data = JSON.parse(text); } catch (e) { throw new Error('不是合法的 JSON（' + messageOf(e) + '）'); }
    if (isPlain(data) && data.format === 'lumivander-silhouette') throw new Error(TEXT.silhouette);
    if (isPlain(data) && (data.schema === 'lumivander-k4-k3-migration-manifest' || data.schema === 'lumivander-k4-k3-import-plan')) throw new Error(TEXT.migration);
    if (isPlain(data) && data.format === 'lumivander-presets' && Array.isArray(data.items)) return data.items;
    if (Array.isArray(data)) return data;
    if (!isPlain(data)) throw new Error(TEXT.notPresets);
    if (CURRENT_KINDS.includes(data.kind) && !('_isFactory' in data) && !('_isForge' in data) && !('_forgeData' in data)) return [data];
    const M = root.K3Migration;
    if (!M || typeof M.manifestFromFiles !== 'function') return [data];
    const entry = M.manifestFromFiles([{ name, text }], folder, '').entries[0];
    if (!entry || !entry.parseOk) throw new Error((entry && entry.parseError) || TEXT.unreadable);
    const at = new Date().toISOString();
    return [entry.kind === 'forge' ? M.normalizeForge(entry, at) : M.normalizePrompt(entry, at)];
  }
  function itemTitle(item, name) {
    for (const k of ['title', 'name', 'displayName']) if (typeof item[k] === 'string' && item[k].trim()) return item[k].trim();
    return name.replace(/\.json$/i, '');
  }
  // "<id>@<updatedAt>", then a digest of the contents: not every edit in the program moves
  // the time (a tool panel's values do not). A star, a place in the order or a folder is not
  // an edit of the preset.
  const NOT_EDITS = ['starred', 'order', 'category', 'subCategory', 'createdAt', 'updatedAt', 'importedAt'];
  function stateKey(p) {
    const rest = {};
    for (const k of Object.keys(p).sort()) if (!NOT_EDITS.includes(k)) rest[k] = p[k];
    const M = root.K3Migration;
    return p.id + '@' + str(String(p.updatedAt === undefined ? '' : p.updatedAt)) + '#' + (M && typeof M.digest === 'function' ? M.digest(rest) : JSON.stringify(rest));
  }

  async function syncPresets(files, folder) {
    const P = root.PRESETS;
    if (!P || !P.mem || !P.mem.ready || typeof P.importPresets !== 'function') return { notReady: true };
    const op = typeof P.storageOp === 'function' ? P.storageOp() : { check() {} };
    const key = ledgerKey();
    const ledger = loadLedger(key);
    const next = {};
    const problems = [];
    let added = 0, replaced = 0, imported = 0;
    for (const f of files) {
      if (extOf(f.name) !== 'json') continue;
      const sig = fileSig(f);
      const before = isPlain(ledger[f.name]) ? ledger[f.name] : null;
      if (before && before.sig === sig) {
        next[f.name] = before;
        if (before.error) problems.push({ name: f.name, error: before.error });
        else if (before.kept) problems.push({ name: f.name, error: TEXT.kept(before.kept) });
        continue;
      }
      try {
        const text = decodeText(toBytes(await bridge().read('presets', f.name)));
        op.check();
        const items = itemsFromText(text, f.name, folder).filter(isPlain);
        if (!items.length) throw new Error(TEXT.empty);
        const hash = nameHash(f.name);
        const followed = before && Array.isArray(before.items) ? before.items : [];
        const list = [], rows = [], skippedRows = new Map();
        let kept = 0;
        items.forEach((item, i) => {
          const prev = isPlain(followed[i]) ? followed[i] : null;
          let id = prev && str(prev.id) ? prev.id : 'uf-' + hash + '-' + i;
          const cur = P.presetById(id);
          if (prev && !cur) { skippedRows.set(i, prev); return; } // deleted in the program: stays deleted
          if (prev && cur && stateKey(cur) !== prev.key) {
            // Changed in the program since the import: the change stays, the file's version
            // goes beside it and is the one followed from now on.
            id = 'uf-' + hash + '-' + i + '~' + Date.now().toString(36);
            kept++;
          }
          const rec = Object.assign({}, item, { id, title: itemTitle(item, f.name), userFolderFile: f.name, _isFactory: false });
          // The star, place and folder the user gave it stay through an update of the file.
          const live = P.presetById(id);
          if (live) {
            rec.starred = !!live.starred;
            if (typeof live.order === 'number') rec.order = live.order;
            rec.category = live.category;
            rec.subCategory = live.subCategory;
          }
          list.push(rec);
          rows.push(i);
        });
        const r = list.length ? await P.importPresets(list, { overwrite: true, byIdOnly: true }, op) : { added: 0, replaced: 0 };
        op.check();
        added += Number(r.added) || 0;
        replaced += Number(r.replaced) || 0;
        const recorded = [];
        list.forEach((item, k) => { const p = P.presetById(item.id); recorded[rows[k]] = { id: item.id, key: p ? stateKey(p) : '' }; });
        for (const [i, prev] of skippedRows) recorded[i] = prev;
        next[f.name] = { sig, count: list.length, at: Date.now(), items: Array.from(recorded, (x) => x || null) };
        if (kept) {
          next[f.name].kept = kept;
          problems.push({ name: f.name, error: TEXT.kept(kept) });
          announce('p:' + f.name + ':' + sig, '预设文件夹里「' + f.name + '」' + TEXT.kept(kept));
        }
        imported++;
      } catch (e) {
        // Another account's library is not this ledger's: the next scan starts over.
        if (e && e.code === 'BACKUP_ACCOUNT_CHANGED') return { notReady: true };
        const error = messageOf(e);
        next[f.name] = { sig, count: 0, error, at: Date.now() };
        problems.push({ name: f.name, error });
        announce('p:' + f.name + ':' + sig, '预设文件夹里「' + f.name + '」没导进来：' + error);
      }
    }
    try { op.check(); } catch (_) { return { notReady: true }; }
    saveLedger(key, next);
    if (imported) {
      const parts = [];
      if (added) parts.push('新增 ' + added + ' 条');
      if (replaced) parts.push('更新 ' + replaced + ' 条');
      const text = '预设文件夹：' + (parts.length ? parts.join('，') : imported + ' 个文件里的预设都已经有了');
      log(text, 'success');
      if (parts.length) toast(text, 'ok', 3500);
      const UI = root.PRESETUI;
      try { if (UI && typeof UI.renderCrumb === 'function') UI.renderCrumb(); if (UI && typeof UI.refreshListOnly === 'function') UI.refreshListOnly(); } catch (_) { /* drawn on next open */ }
    }
    return { problems };
  }

  // ── scans ────────────────────────────────────────────────────────────────────────
  async function runScan(kind) {
    const s = states[kind];
    const b = bridge();
    if (!b) { s.error = TEXT.noBridge; return s; }
    try {
      const r = await b.scan(kind);
      if (!r || r.ok !== true) throw new Error(str(r && r.error) || TEXT.scanFailed);
      s.path = str(r.path);
      s.files = (Array.isArray(r.files) ? r.files : []).filter((f) => f && typeof f.name === 'string').map((f) => ({ name: f.name, size: Number(f.size) || 0, mtime: Number(f.mtime) || 0 })).sort(byName);
      s.error = '';
      s.scannedAt = Date.now();
      const maxBytes = Number(r.maxBytes) || 0;
      const big = (Array.isArray(r.tooBig) ? r.tooBig : []).filter((t) => t && typeof t.name === 'string').map((t) => ({
        name: t.name, error: '太大了（' + ((Number(t.size) || 0) / MIB).toFixed(1) + ' MB，上限 ' + Math.round(maxBytes / MIB) + ' MB）',
      }));
      const label = kind === 'sounds' ? '音效' : '预设';
      for (const p of big) announce(kind + ':big:' + p.name, label + '文件夹里「' + p.name + '」' + p.error + '，没读');
      const sig = s.files.map((f) => f.name + '|' + fileSig(f)).join('\n') + '#' + big.length;
      if (sig === lastSig[kind] && !(kind === 'presets' && forcePresets)) return s;
      const sync = kind === 'sounds' ? await syncSounds(s.files) : await syncPresets(s.files, s.path);
      if (sync.notReady) return s;
      if (kind === 'presets') forcePresets = false;
      lastSig[kind] = sig;
      s.problems = sync.problems.concat(big);
      if (kind === 'sounds') for (const p of sync.problems) if (p.name) announce('s:' + p.name + ':' + p.error, '音效文件夹里「' + p.name + '」没读进来：' + p.error);
      notify(kind);
      return s;
    } catch (e) {
      s.error = messageOf(e);
      notify(kind);
      return s;
    }
  }
  // A scan asked for while one runs gets one that starts after it (the running one may have
  // listed the folder before the change that prompted the ask); asks in the meantime share it.
  function scan(kind) {
    if (!(kind in states)) return Promise.resolve(null);
    if (queued[kind]) return queued[kind];
    if (inflight[kind]) {
      const q = inflight[kind].then(() => { queued[kind] = null; return scan(kind); });
      queued[kind] = q;
      return q;
    }
    const p = runScan(kind).finally(() => { inflight[kind] = null; });
    inflight[kind] = p;
    return p;
  }
  const scanAll = () => Promise.all([scan('sounds'), scan('presets')]);

  async function open(kind) {
    const b = bridge();
    if (!b || typeof b.open !== 'function') throw new Error(TEXT.noOpen);
    const r = await b.open(kind);
    if (!r || r.ok !== true) throw new Error(str(r && r.error) || TEXT.openFailed);
    scan(kind);
    return r;
  }

  async function copyK3SoundsOnce() {
    const b = bridge();
    if (!b || typeof b.copyK3Sounds !== 'function') return;
    let marked;
    try { marked = root.localStorage.getItem(COPY_MARKER); } catch (_) { return; }
    if (marked !== null && marked !== undefined) return;
    try {
      const r = await b.copyK3Sounds();
      if (!r || r.ok !== true) return;
      try { root.localStorage.setItem(COPY_MARKER, String(Date.now())); } catch (_) { /* tried again next start */ }
      if (Number(r.copied) > 0) log('从 K3 拷来 ' + r.copied + ' 个自己加的音效（放在 文档/晴岚画匣K4/音效）', 'info');
    } catch (_) { /* the marker stays unset: the next start tries again */ }
  }

  function start(options) {
    if (started || !bridge()) return false;
    started = true;
    const o = options || {};
    outlets = { toast: typeof o.toast === 'function' ? o.toast : null, log: typeof o.log === 'function' ? o.log : null };
    const visibleNow = () => !(root.document && root.document.hidden);
    copyK3SoundsOnce().then(() => scanAll()).then(() => {
      root.setInterval(() => { if (visibleNow()) scanAll(); }, POLL_MS);
    });
    root.addEventListener('focus', () => { scanAll(); });
    if (root.document) root.document.addEventListener('visibilitychange', () => { if (visibleNow()) scanAll(); });
    // A new account compares its own ledger afresh; the sounds are the machine's and stay.
    root.addEventListener('lumivander:storage-context', () => { forcePresets = true; lastSig.presets = null; });
    return true;
  }

  root.K4UserFolders = {
    POLL_MS, start, scan, scanAll, open,
    state: (kind) => states[kind] || null,
    soundUrl: (name) => { const e = sounds.get(String(name)); return e ? e.url : ''; },
    soundNames: () => Array.from(sounds.keys()).sort(new Intl.Collator('zh-Hans-CN').compare),
    onChange(fn) { if (typeof fn !== 'function') return () => {}; listeners.add(fn); return () => listeners.delete(fn); },
  };
})(typeof window !== 'undefined' ? window : null);
