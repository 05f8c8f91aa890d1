/* The region tools of the tool strip ("partition", "tiles", "stitch"): one panel bound to the
 * region workbench session (K4RegionWorkbench.attach(mode)). The panel collects the
 * parameters, shows the plan and its progress on a preview, and calls the session; planning,
 * generating and placing are the session's. Fields that would change a finished plan lock
 * once any region has an output, except the tile size and overlap, which the next start
 * re-plans with. */
(function (root) {
  'use strict';

  const TW = root.K4ToolWorkbench;
  const PP = root.K4PresetPicker;
  if (!TW || typeof TW.definePanel !== 'function') return;
  const { esc, el, mainButton, report, messageOf } = TW.ui;
  const doc = root.document;

  const MISSING = '区域工具没有加载，请重新打开软件。';
  const FIELDS = {
    batch: { min: 1, max: 4, def: 1 },
    tileSize: { min: 1024, max: 4096, def: 2048 },
    overlap: { min: 0, max: 512, def: 256 },
    inset: { min: 0, max: 4096, def: 0 },
    blur: { min: 0, max: 4096, def: 80 },
  };
  const FREE = ['tileSize', 'overlap'];
  const MAX_EDGE = 2048;
  // What the preview says before there is a plan. The stitch list above it already says that
  // there is no region yet and how to add one, so its preview says what it will show instead.
  const NO_REGIONS = { partition: '还没有分区', tiles: '还没有分块', stitch: '加了区域，这里画出它们拼成的一张图' };
  const STATUS_COLOURS = {
    pending: ['accent', 0.10, 0.75], running: ['warn', 0.20, 1], done: ['ok', 0.16, 0.8],
    failed: ['err', 0.18, 0.85], partial: ['warn', 0.16, 0.8], interrupted: ['err', 0.12, 0.6],
  };
  const TOKENS = { accent: ['--accent-hsl', '211 100% 68%'], warn: ['--sem-warn', '32 100% 75%'], ok: ['--sem-ok', '142 69% 58%'], err: ['--sem-err', '0 84% 65%'] };

  // ── field rules ─────────────────────────────────────────────────────────────────
  // An empty field takes its default; a typed 0 stays 0; anything else is rounded and
  // clamped into the field's range.
  function fieldValue(name, text) {
    const f = FIELDS[name];
    const t = String(text === undefined || text === null ? '' : text).trim();
    if (!f) return t;
    if (t === '') return f.def;
    const n = Number(t);
    if (!Number.isFinite(n)) return f.def;
    return Math.min(f.max, Math.max(f.min, Math.round(n)));
  }
  // The mask fields from the return settings: percentages of the short side, or 0 with
  // feathering off. Settings keep numbers as control text.
  function maskDefaults(settings, docRec) {
    const s = settings || {};
    if (s.returnFeather === false) return { inset: 0, blur: 0 };
    const pct = (v, d) => { const n = Number(String(v === undefined || v === null ? '' : v).trim() || d); return Number.isFinite(n) && n >= 0 ? n : d; };
    const short = Math.max(0, Math.min(Number(docRec && docRec.width) || 0, Number(docRec && docRec.height) || 0));
    return { inset: Math.max(0, Math.round(pct(s.returnFeatherShrink, 1) / 100 * short)), blur: Math.max(0, Math.round(pct(s.returnFeatherBlur, 1.5) / 100 * short)) };
  }
  function docsOf(v) {
    const list = Array.isArray(v) ? v : v && Array.isArray(v.documents) ? v.documents : [];
    return list.map((d) => ({ id: d.id !== undefined ? d.id : d.docId, name: String(d.name !== undefined ? d.name : d.docName || ''), width: Number(d.width) || 0, height: Number(d.height) || 0 }))
      .filter((d) => d.id !== undefined && d.id !== null);
  }
  const pad2 = (n) => String(n).padStart(2, '0');
  function recordLabel(r) {
    const at = new Date(r.at || r.updatedAt || r.createdAt || 0);
    const count = (v) => (Array.isArray(v) ? v.length : Number(v) || 0);
    return pad2(at.getMonth() + 1) + '-' + pad2(at.getDate()) + ' ' + pad2(at.getHours()) + ':' + pad2(at.getMinutes())
      + ' · ' + count(r.regions) + ' 区 · 结果 ' + count(r.outputs) + ' 张（已传回 ' + count(r.returned) + '）' + (r.current ? ' · 当前' : '');
  }
  function statusParts(s) {
    const regions = Array.isArray(s.regions) ? s.regions : [];
    const parts = [];
    if (s.status) parts.push(String(s.status));
    parts.push(regions.length + ' 块');
    parts.push((Number(s.done) || 0) + ' 已完成');
    if (Number(s.pending) > 0) parts.push(s.pending + ' 组待处理');
    if (Number(s.failed) > 0) parts.push(s.failed + ' 组可重试');
    return parts.join(' · ');
  }

  // ── markup ──────────────────────────────────────────────────────────────────────
  const section = (t) => '<div class="k4tw-section">' + esc(t) + '</div>';
  const num = (name, label, extra) => '<div class="k4tw-row"><label>' + esc(label) + '</label><input type="number" data-twreg-field="' + name + '" min="' + FIELDS[name].min
    + '" max="' + FIELDS[name].max + '" step="1"' + (extra || '') + '></div>';
  const btn = (label, name, attrs) => '<button type="button" class="k4tw-btn" data-twreg="' + name + '"' + (attrs || '') + '>' + esc(label) + '</button>';
  const picker = '<div class="k4tw-row"><label>生成预设</label><span class="k4tw-ctl" data-twregpicker>' + (PP ? PP.html('点这里选预设，也可以直接打字搜') : '') + '</span></div>';
  const prompt = '<textarea data-twreg-field="prompt" placeholder="输入提示词…" rows="4"></textarea>';
  const state = (initial) => '<div class="k4tw-row"><span class="k4tw-label">状态</span><output class="k4tw-readonly" data-twregstate>' + esc(initial) + '</output></div>';
  const records = '<div class="k4tw-row" data-twregrecords><label>本机记录</label><select data-twregrecord><option value="">以前跑过的（选一条载入）</option></select></div>';
  const docLine = '<div class="k4tw-note" data-twregdoc hidden></div>';
  const canvas = (label) => '<div class="k4tw-regpreview" data-twregpreview><canvas data-twregcanvas></canvas><div class="k4tw-note" data-twreglabel>' + esc(label) + '</div></div>';
  const status = '<div class="k4tw-status" data-twregstatus role="status"></div>';
  const mask = num('inset', '内收 px') + num('blur', '羽化 px');
  const MARKUP = {
    partition: section('提示词（用于所有分区）') + picker + prompt
      + section('参数') + num('batch', '每区张数')
      + section('处理文档') + '<div class="k4tw-list" data-twregdocs></div>'
      + section('蒙版参数') + mask
      + mainButton('开始分区生成')
      + section('进度') + state('还没规划') + docLine
      + '<div class="k4tw-btns">' + btn('重试失败区', 'retry') + btn('传回结果', 'transfer', ' data-twreturn') + btn('停止', 'stop', ' hidden') + '</div>'
      + records + status,
    tiles: section('提示词') + picker + prompt
      + section('参数') + num('batch', '每块张数')
      + section('分块设置')
      + '<div class="k4tw-slider"><span>重叠 px</span><input type="range" data-twreg-slider="overlap" min="0" max="512" step="1"><input type="number" data-twreg-field="overlap" min="0" max="512" step="1"></div>'
      + num('tileSize', '块大小 px')
      + canvas('还没有分块')
      + '<div class="k4tw-btns">' + btn('↺ 重新分块', 'replan') + btn('在 PS 里标出分块', 'frame') + '</div>'
      + section('传回蒙版') + mask
      + mainButton('开始分块生成')
      + section('进度') + state('还没规划') + docLine
      + '<div class="k4tw-btns">' + btn('重试失败块', 'retry') + btn('传回结果', 'transfer', ' data-twreturn') + btn('停止', 'stop', ' hidden') + '</div>'
      + records + status,
    stitch: section('区域列表') + '<div class="k4tw-list" data-twregregions></div>'
      + '<div class="k4tw-btns">' + btn('+ 从当前选区添加', 'add') + '</div>'
      + section('拼接排布 · 每块生成一次，拼成一张再切回原位置') + canvas(NO_REGIONS.stitch)
      + '<div class="k4tw-btns">' + btn('↺ 重新自动排布', 'relayout') + '</div>'
      + section('选项') + num('batch', '每区张数') + picker + prompt
      + mainButton('开始生成')
      + state('还没开始') + docLine
      + '<div class="k4tw-btns">' + btn('重试失败区', 'retry') + btn('传回结果', 'transfer', ' data-twreturn') + btn('清空', 'reset') + btn('停止', 'stop', ' hidden') + '</div>'
      + records + status,
  };

  // ── the panel ───────────────────────────────────────────────────────────────────
  function mount(body, mode) {
    const W = root.K4RegionWorkbench;
    const q = (sel) => body.querySelector(sel);
    const statusLine = q('[data-twregstatus]');
    const field = (name) => q('[data-twreg-field="' + name + '"]');
    const button = (name) => q('[data-twreg="' + name + '"]');
    const main = q('[data-twrun]');
    if (!W || typeof W.attach !== 'function') {
      body.querySelectorAll('button, input, select, textarea').forEach((n) => { n.disabled = true; });
      statusLine.textContent = MISSING;
      return null;
    }
    let session = null;
    let snap = {};
    let closed = false;
    const edited = new Set();
    const checked = new Set();
    let docs = null;
    let docsSig = '';
    let lastDocRead = 0;
    let planTimer = 0;
    let promptTimer = 0;
    let promptPending = false;
    const images = new Map();
    const docThumbs = new Map();

    const fail = (e) => { if (!closed) statusLine.textContent = messageOf(e); };
    // Session operations report their own errors; the panel keeps the promise handled.
    const call = (name, ...args) => {
      if (!session || typeof session[name] !== 'function') return Promise.resolve(undefined);
      return Promise.resolve().then(() => session[name](...args)).catch((e) => { fail(e); return undefined; });
    };
    const regions = () => (Array.isArray(snap.regions) ? snap.regions : []);
    const hasOutputs = () => regions().some((r) => Array.isArray(r.outputs) && r.outputs.length > 0);
    const busy = () => !!snap.busy;
    const value = (name) => { const f = field(name); return fieldValue(name, f ? f.value : ''); };
    function config() {
      const c = {
        presetId: pick ? pick.value() : '', prompt: field('prompt') ? field('prompt').value : '', batch: value('batch'),
        options: { tileSize: value('tileSize'), overlap: value('overlap'), maxEdge: MAX_EDGE, inset: value('inset'), blur: value('blur') },
      };
      if (mode === 'partition') c.docIds = docs ? docs.filter((d) => checked.has(String(d.id))).map((d) => d.id) : [];
      return c;
    }

    // Preset picker: choosing always replaces the prompt with the preset's content.
    const pickBox = q('[data-twregpicker]');
    const pick = PP && pickBox ? PP.mount(pickBox, {
      onChoose: (id, preset) => {
        const text = preset && preset.content !== undefined ? String(preset.content) : '';
        const p = field('prompt');
        if (p) p.value = text;
        promptPending = false;
        if (promptTimer) { root.clearTimeout(promptTimer); promptTimer = 0; }
        call('update', { presetId: id, prompt: text });
      },
    }) : null;
    let presetSig = '';

    // Numbers: a change is rounded and clamped back into the field; the overlap's slider
    // and field mirror each other; the batch goes to the session at once.
    for (const name of Object.keys(FIELDS)) {
      const f = field(name);
      if (!f) continue;
      f.addEventListener('change', () => {
        if (f.value.trim() !== '') f.value = String(fieldValue(name, f.value));
        if (FREE.includes(name)) edited.add(name);
        const s = q('[data-twreg-slider="' + name + '"]');
        if (s) s.value = String(value(name));
        if (name === 'batch') call('update', { batch: value('batch') });
      });
      f.addEventListener('input', () => {
        if (FREE.includes(name)) edited.add(name);
        const s = q('[data-twreg-slider="' + name + '"]');
        if (s && f.value.trim() !== '') s.value = String(fieldValue(name, f.value));
      });
    }
    for (const s of body.querySelectorAll('[data-twreg-slider]')) {
      const name = s.getAttribute('data-twreg-slider');
      s.addEventListener('input', () => { const f = field(name); if (f) f.value = s.value; edited.add(name); });
    }
    const promptField = field('prompt');
    const flushPrompt = () => {
      if (promptTimer) { root.clearTimeout(promptTimer); promptTimer = 0; }
      if (!promptPending) return Promise.resolve();
      promptPending = false;
      return call('update', { prompt: promptField.value });
    };
    if (promptField) promptField.addEventListener('input', () => {
      promptPending = true;
      if (promptTimer) root.clearTimeout(promptTimer);
      promptTimer = root.setTimeout(() => { promptTimer = 0; flushPrompt(); }, 500);
    });

    // ── documents of "partition" ───────────────────────────────────────────────────
    const docList = q('[data-twregdocs]');
    function schedulePlan() {
      if (planTimer) root.clearTimeout(planTimer);
      planTimer = root.setTimeout(() => {
        planTimer = 0;
        if (closed || (snap.mode && snap.mode !== mode) || busy() || hasOutputs()) return;
        if (!checked.size) { if (regions().length) call('reset'); return; }
        edited.clear();
        call('plan', config());
      }, 300);
    }
    function drawDocs() {
      if (!docList) return;
      docList.textContent = '';
      if (!docs.length) { el('div', 'k4tw-note', docList, 'Photoshop 里没有打开的文档'); return; }
      const lock = busy() || hasOutputs();
      for (const d of docs) {
        const l = el('label', 'k4tw-docrow', docList);
        const c = el('input', 'k4tw-check', l);
        c.type = 'checkbox';
        c.checked = checked.has(String(d.id));
        c.disabled = lock;
        c.dataset.docId = String(d.id);
        el('span', '', l, d.name + ' · ' + d.width + ' × ' + d.height);
        c.addEventListener('change', () => {
          if (c.checked) checked.add(String(d.id)); else checked.delete(String(d.id));
          schedulePlan();
        });
      }
    }
    function fillMask() {
      const list = docs || [];
      const first = list.find((d) => checked.has(String(d.id))) || list[0];
      if (!first) return;
      const settings = typeof root.settingsRuntime !== 'undefined' ? root.settingsRuntime : (typeof settingsRuntime !== 'undefined' ? settingsRuntime : null); // eslint-disable-line no-undef
      const m = maskDefaults(settings, first);
      for (const name of ['inset', 'blur']) {
        const f = field(name);
        if (f && f.value.trim() === '' && doc.activeElement !== f) f.value = String(m[name]);
      }
    }
    async function readDocs(quiet) {
      if (!docList) return;
      lastDocRead = Date.now();
      if (!quiet) { docList.textContent = ''; el('div', 'k4tw-note', docList, '正在读取 Photoshop 里打开的文档…'); }
      try {
        const list = docsOf(await session.listDocs());
        let active = null;
        if (typeof session.probeDoc === 'function') { try { active = await session.probeDoc(); } catch (_) { active = null; } }
        if (closed) return;
        const known = new Set(list.map((d) => String(d.id)));
        const before = JSON.stringify([...checked].sort());
        for (const id of Array.from(checked)) if (!known.has(id)) checked.delete(id);
        if (docs === null && list.length) {
          const act = active && (active.id !== undefined ? active.id : active.docId);
          checked.add(String(act !== undefined && act !== null && known.has(String(act)) ? act : list[0].id));
        }
        const sig = JSON.stringify(list);
        const changedSet = before !== JSON.stringify([...checked].sort());
        const first = docs === null;
        docs = list;
        if (first || sig !== docsSig || changedSet || !quiet) { docsSig = sig; drawDocs(); }
        fillMask();
        if (changedSet || (first && checked.size)) schedulePlan();
      } catch (e) {
        if (closed || quiet) return;
        docList.textContent = '';
        el('div', 'k4tw-note', docList, messageOf(e) || '读取 Photoshop 文档失败');
      }
    }
    if (docList) docList.addEventListener('pointerenter', () => { if (session && Date.now() - lastDocRead >= 2000) readDocs(true); });

    // ── records ────────────────────────────────────────────────────────────────────
    const recSelect = q('[data-twregrecord]');
    async function fillRecords() {
      if (!recSelect || !session || typeof session.listRecords !== 'function') return;
      let list = [];
      try { list = await session.listRecords(); } catch (_) { list = []; }
      if (closed) return;
      const rows = Array.isArray(list) ? list : [];
      recSelect.textContent = '';
      el('option', '', recSelect, rows.length ? '以前跑过的（选一条载入）' : '这个工具还没有本机记录').value = '';
      for (const r of rows) el('option', '', recSelect, recordLabel(r)).value = String(r.id);
      recSelect.value = '';
    }
    if (recSelect) {
      recSelect.addEventListener('change', () => {
        const id = recSelect.value;
        if (!id) return;
        call('loadRecord', id).then(() => fillRecords());
      });
      q('[data-twregrecords]').addEventListener('pointerdown', () => { fillRecords(); });
    }

    // ── the preview ────────────────────────────────────────────────────────────────
    const cv = q('[data-twregcanvas]');
    const preview = q('[data-twregpreview]');
    function image(url) {
      if (!url) return null;
      let img = images.get(url);
      if (!img) {
        img = new root.Image();
        img.onload = () => { if (!closed) drawPreview(); };
        img.src = url;
        images.set(url, img);
      }
      return img.complete && img.naturalWidth ? img : null;
    }
    function urlOf(v) { return v && typeof v === 'object' ? String(v.url || '') : String(v || ''); }
    const thumbUrls = new Map();
    function asyncUrl(map, key, get) {
      if (map.has(key)) return map.get(key);
      map.set(key, '');
      Promise.resolve().then(get).then((v) => { const u = urlOf(v); if (u && !closed) { map.set(key, u); drawPreview(); } }).catch(() => {});
      return '';
    }
    function colours() {
      const cs = root.getComputedStyle ? root.getComputedStyle(doc.documentElement) : null;
      const out = {};
      for (const [k, [name, fb]] of Object.entries(TOKENS)) out[k] = (cs && cs.getPropertyValue(name).trim()) || fb;
      return out;
    }
    function drawPreview() {
      if (!cv || closed) return;
      const dpr = Math.min(2, Number(root.devicePixelRatio) || 1);
      const bw = preview ? preview.clientWidth : 0, bh = preview ? preview.clientHeight : 0;
      const w = Math.max(80, bw), h = Math.max(60, bh - 22);
      cv.style.width = w + 'px';
      cv.style.height = h + 'px';
      cv.width = Math.round(w * dpr);
      cv.height = Math.round(h * dpr);
      const ctx = cv.getContext && cv.getContext('2d');
      if (!ctx) return;
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, w, h);
      const list = regions();
      const rects = [];
      const plates = [];
      let spaceW = 0, spaceH = 0;
      const layout = snap.layout && Array.isArray(snap.layout.items) ? snap.layout : null;
      if (mode === 'stitch' && layout) {
        spaceW = Number(layout.width) || 0;
        spaceH = Number(layout.height) || 0;
        for (const it of layout.items) {
          const i = list.findIndex((r) => String(r.id) === String(it.regionId));
          if (i >= 0) rects.push({ r: list[i], n: i + 1, x: it.x, y: it.y, w: it.width, h: it.height });
        }
      } else {
        const byDoc = new Map();
        list.forEach((r, i) => {
          const d = r.doc || {};
          const id = String(d.id);
          if (!byDoc.has(id)) byDoc.set(id, { doc: d, items: [] });
          byDoc.get(id).items.push({ r, n: i + 1 });
        });
        const groups = Array.from(byDoc.values()).map((g) => {
          let ew = Number(g.doc.width) || 0, eh = Number(g.doc.height) || 0;
          for (const { r } of g.items) { const s = r.selection || {}; ew = Math.max(ew, Number(s.right) || 0); eh = Math.max(eh, Number(s.bottom) || 0); }
          return Object.assign(g, { ew, eh });
        });
        const gap = 0.04 * Math.max(0, ...groups.map((g) => g.ew));
        let x0 = 0;
        groups.forEach((g, k) => {
          if (k) x0 += gap;
          plates.push({ doc: g.doc, x: x0, y: 0, w: g.ew, h: g.eh });
          for (const { r, n } of g.items) { const s = r.selection || {}; rects.push({ r, n, x: x0 + (Number(s.left) || 0), y: Number(s.top) || 0, w: Number(s.width) || 0, h: Number(s.height) || 0 }); }
          x0 += g.ew;
          spaceH = Math.max(spaceH, g.eh);
        });
        spaceW = x0;
      }
      if (!(spaceW > 0 && spaceH > 0)) return;
      const scale = Math.min((w - 16) / spaceW, (h - 16) / spaceH);
      const ox = (w - spaceW * scale) / 2, oy = (h - spaceH * scale) / 2;
      const X = (v) => ox + v * scale, Y = (v) => oy + v * scale;
      for (const p of plates) {
        ctx.fillStyle = 'rgba(255,255,255,.04)';
        ctx.fillRect(X(p.x), Y(p.y), p.w * scale, p.h * scale);
        const key = String(p.doc.id) + '|' + p.doc.width + 'x' + p.doc.height;
        const url = typeof session.docThumb === 'function' ? asyncUrl(docThumbs, key, () => session.docThumb(p.doc.id)) : '';
        const img = image(url);
        if (img) ctx.drawImage(img, X(p.x), Y(p.y), (Number(p.doc.width) || p.w) * scale, (Number(p.doc.height) || p.h) * scale);
        ctx.strokeStyle = 'rgba(255,255,255,.25)';
        ctx.lineWidth = 1;
        ctx.strokeRect(X(p.x) + 0.5, Y(p.y) + 0.5, p.w * scale - 1, p.h * scale - 1);
      }
      const col = colours();
      for (const t of rects) {
        const rw = t.w * scale, rh = t.h * scale;
        if (rw > 6 && rh > 6 && t.r.inputAssetId && typeof session.thumb === 'function') {
          const img = image(asyncUrl(thumbUrls, String(t.r.inputAssetId), () => session.thumb(t.r.inputAssetId)));
          if (img) ctx.drawImage(img, X(t.x), Y(t.y), rw, rh);
        }
      }
      for (const t of rects) {
        const c = STATUS_COLOURS[t.r.status] || STATUS_COLOURS.pending;
        const hsl = col[c[0]];
        ctx.fillStyle = 'hsl(' + hsl + ' / ' + c[1] + ')';
        ctx.fillRect(X(t.x), Y(t.y), t.w * scale, t.h * scale);
        ctx.strokeStyle = 'hsl(' + hsl + ' / ' + c[2] + ')';
        ctx.lineWidth = 1.2;
        ctx.strokeRect(X(t.x), Y(t.y), t.w * scale, t.h * scale);
        if (t.w * scale > 16 && t.h * scale > 12) {
          ctx.fillStyle = 'rgba(10,12,16,.78)';
          ctx.fillRect(X(t.x) + 2, Y(t.y) + 2, 14, 11);
          ctx.fillStyle = '#fff';
          ctx.font = '9px sans-serif';
          ctx.textBaseline = 'top';
          ctx.fillText(String(t.n), X(t.x) + 4, Y(t.y) + 3);
        }
      }
    }
    let ro = null;
    if (preview && typeof root.ResizeObserver === 'function') { ro = new root.ResizeObserver(() => drawPreview()); ro.observe(preview); }

    // ── the stitch list ────────────────────────────────────────────────────────────
    const regionList = q('[data-twregregions]');
    function drawRegionList(lock) {
      if (!regionList) return;
      const list = regions();
      regionList.textContent = '';
      if (!list.length) {
        const F = root.K4Format;
        if (F && typeof F.emptyHtml === 'function') regionList.innerHTML = F.emptyHtml({ title: '还没有区域', hint: '在 PS 里框选一块，再点下面那颗按钮；加几个就按顺序竖直排开' });
        else el('div', 'k4tw-note', regionList, '还没有区域。在 PS 里框选一块，再点下面的按钮。');
        return;
      }
      list.forEach((r, i) => {
        const row = el('div', 'k4tw-item', regionList);
        row.dataset.region = String(r.id);
        el('span', 'k4tw-itempos', row, String(i + 1));
        const frame = el('span', 'k4tw-thumbbox', row);
        if (r.inputAssetId && typeof session.thumb === 'function') {
          const url = asyncUrl(thumbUrls, String(r.inputAssetId), () => session.thumb(r.inputAssetId));
          if (url) { const img = el('img', 'k4tw-thumb', frame); img.alt = ''; img.src = url; }
        }
        const s = r.selection || {};
        el('span', 'k4tw-itemtext', row, (r.label ? String(r.label) : '区域 ' + (i + 1)) + ' · ' + Math.round(Number(s.width) || 0) + ' × ' + Math.round(Number(s.height) || 0)
          + ' · ' + String(r.statusLabel || r.status || '') + (r.error ? ' · ' + r.error : ''));
        const acts = el('span', 'k4tw-itembtns', row);
        const act = (label, title, fn) => { const b = el('button', 'k4tw-btn sm', acts, label); b.type = 'button'; b.title = title; b.setAttribute('aria-label', title); b.disabled = lock; b.addEventListener('click', fn); };
        act('▲', '上移', () => call('moveRegion', r.id, -1));
        act('▼', '下移', () => call('moveRegion', r.id, 1));
        act('×', '移除', () => call('removeRegion', r.id));
      });
    }

    // ── repaint ────────────────────────────────────────────────────────────────────
    function paint(next) {
      if (closed) return;
      if (next && typeof next === 'object') snap = next;
      else if (session && typeof session.snapshot === 'function') { try { snap = session.snapshot() || {}; } catch (_) { /* keep */ } }
      const list = regions();
      const isBusy = busy();
      const outputs = hasOutputs();
      const lockFixed = isBusy || outputs;
      const opts = snap.options && typeof snap.options === 'object' ? snap.options : null;
      if (opts && list.length) {
        for (const name of Object.keys(FIELDS)) {
          const f = field(name);
          if (!f || doc.activeElement === f || (FREE.includes(name) && edited.has(name))) continue;
          const v = name === 'batch' ? snap.batch !== undefined ? snap.batch : opts.batch : opts[name];
          if (v !== undefined && v !== null && v !== '') f.value = String(v);
          const s = q('[data-twreg-slider="' + name + '"]');
          if (s) s.value = f.value;
        }
      }
      for (const name of Object.keys(FIELDS)) {
        const f = field(name);
        if (f) f.disabled = isBusy || (!FREE.includes(name) && outputs);
        const s = q('[data-twreg-slider="' + name + '"]');
        if (s) s.disabled = isBusy;
      }
      if (promptField) {
        if (!promptField.value && doc.activeElement !== promptField && snap.prompt) promptField.value = String(snap.prompt);
        promptField.disabled = lockFixed;
      }
      if (pick) {
        const presets = Array.isArray(snap.presets) ? snap.presets : [];
        const sig = JSON.stringify(presets.map((p) => [p.id, p.title]));
        if (sig !== presetSig) { presetSig = sig; pick.setPresets(presets); }
        if (snap.presetId !== undefined && snap.presetId !== null && String(snap.presetId) !== pick.value()) pick.set(snap.presetId);
        pick.setDisabled(lockFixed);
      }
      if (docList && docs) for (const c of docList.querySelectorAll('input[type="checkbox"]')) c.disabled = lockFixed;
      const label = q('[data-twreglabel]');
      if (label) {
        const lay = snap.layout && Number(snap.layout.width) > 0 ? ' · 拼图 ' + snap.layout.width + ' × ' + snap.layout.height : '';
        label.textContent = list.length ? list.length + ' 个区域' + (mode === 'stitch' ? lay : '') : NO_REGIONS[mode];
      }
      const stateOut = q('[data-twregstate]');
      if (stateOut && (list.length || snap.status)) stateOut.textContent = statusParts(snap);
      const line = q('[data-twregdoc]');
      const cd = snap.currentDoc || snap.doc;
      if (line) {
        if (cd && typeof cd === 'object') {
          line.hidden = false;
          line.textContent = cd.name !== undefined || cd.width ? String(cd.name || '') + ' · ' + cd.width + ' × ' + cd.height + ' · ' + (list.length ? '已分 ' + list.length + ' 区' : '还没分区') : 'Photoshop 里没有打开的文档';
        } else if (cd === null) { line.hidden = false; line.textContent = 'Photoshop 里没有打开的文档'; }
        else line.hidden = true;
      }
      const failed = Number(snap.failed) > 0 || list.some((r) => r.status === 'failed');
      const set = (name, disabled) => { const b = button(name); if (b) b.disabled = disabled; };
      set('retry', isBusy || !failed);
      set('transfer', isBusy || !snap.returnable);
      set('replan', isBusy);
      set('frame', isBusy || !list.length);
      set('relayout', isBusy || !list.length || outputs);
      set('add', isBusy);
      set('reset', isBusy);
      const stop = button('stop');
      if (stop) { stop.hidden = !isBusy; stop.disabled = false; }
      if (recSelect) recSelect.disabled = isBusy;
      main.disabled = isBusy || (mode !== 'partition' && !list.length);
      drawRegionList(isBusy);
      drawPreview();
    }

    // ── buttons ────────────────────────────────────────────────────────────────────
    async function start() {
      if (!session || busy()) return;
      await flushPrompt();
      if (mode === 'stitch') { await call('update', config()); await call('run'); return; }
      const list = regions();
      const opts = snap.options || {};
      const c = config();
      const replan = !list.length
        || (mode === 'tiles' && (Number(opts.tileSize) !== c.options.tileSize || Number(opts.overlap) !== c.options.overlap))
        || (mode === 'tiles' && list.every((r) => r.status === 'done' && Array.isArray(r.outputs) && r.outputs.length));
      if (replan) {
        if (mode === 'partition' && !c.docIds.length) { statusLine.textContent = '先在「处理文档」里勾选要处理的文档'; return; }
        edited.clear();
        await call('plan', c);
      } else await call('update', c);
      await call('run');
    }
    body._twRun = start;
    const on = (name, fn) => { const b = button(name); if (b) b.addEventListener('click', fn); };
    on('replan', () => {
      const c = config();
      if (mode === 'partition' && !c.docIds.length) { statusLine.textContent = '先在「处理文档」里勾选要处理的文档'; return; }
      edited.clear();
      call('plan', c);
    });
    on('add', () => call('addRegion', config()));
    on('relayout', () => call('relayout'));
    on('frame', () => call('frame'));
    on('transfer', () => call('transfer'));
    on('retry', () => call('retry'));
    on('stop', () => call('stop'));
    on('reset', () => call('reset'));

    // ── attach ─────────────────────────────────────────────────────────────────────
    let unsubscribe = null;
    main.disabled = true;
    Promise.resolve().then(() => W.attach(mode)).then((s) => {
      if (closed) return;
      if (!s || typeof s !== 'object') throw new Error('没有拿到区域工具会话');
      session = s;
      if (typeof s.subscribe === 'function') {
        const off = s.subscribe((next) => paint(next));
        unsubscribe = typeof off === 'function' ? off : null;
      }
      // An empty count runs as one picture per region: the field says so instead of standing blank.
      const batchField = field('batch');
      if (batchField && batchField.value.trim() === '') batchField.value = String(FIELDS.batch.def);
      if (mode === 'tiles') {
        for (const [name, v] of [['tileSize', 2048], ['overlap', 256]]) { const f = field(name); if (f && f.value.trim() === '') f.value = String(v); }
        const sl = q('[data-twreg-slider="overlap"]');
        if (sl) sl.value = field('overlap').value;
      }
      paint();
      fillRecords();
      if (mode === 'partition') readDocs(false);
      else if (typeof s.probeDoc === 'function') Promise.resolve().then(() => s.probeDoc()).then(() => paint(), () => {});
    }).catch((e) => {
      if (closed) return;
      statusLine.textContent = '区域工具打不开：' + messageOf(e);
      report('REGION_WORKBENCH_FAILED', '区域工具打不开：' + messageOf(e));
    });

    return () => {
      flushPrompt();
      closed = true;
      if (planTimer) root.clearTimeout(planTimer);
      if (ro) ro.disconnect();
      if (unsubscribe) { try { unsubscribe(); } catch (_) { /* gone */ } }
    };
  }

  for (const mode of ['partition', 'tiles', 'stitch']) TW.definePanel(mode, () => ({ body: MARKUP[mode], onMount: (body) => mount(body, mode) }));
})(window);
