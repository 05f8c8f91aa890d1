/* PRESETUI tool panels and K4BaseTools — a tool preset shows a parameter panel in the prompt
 * box's place, and the same run button starts the tool. Every change is saved into the preset
 * at once (there is no save button). A panel that holds the focus is never redrawn: the
 * canvas re-selecting the same preset must not replace a slider under the pointer. */
(function (root) {
  'use strict';

  const UI = root.PRESETUI;
  if (!UI) return;
  const LABELS = { matting: '抠像', segment: '人体解析', sam2: '指哪抠哪', glow: '辉光', 'camera-light': '相机与灯光', 'scene-pack': '场景', poster: '海报', hemisynth: '半合成', kao: '尻特效' };
  const BASE = { matting: '__matting_default__', segment: '__segment_default__', sam2: '__sam2_default__', glow: '__glow_default__' };
  const CREATIVE = ['scene-pack', 'poster', 'hemisynth', 'kao'];
  // Class lists of the two parsing datasets, for engines that report no labels; 0 is background.
  const ATR = ['背景', '帽子', '头发', '太阳镜', '上衣', '裙子', '裤子', '连衣裙', '腰带', '左鞋', '右鞋', '脸', '左腿', '右腿', '左臂', '右臂', '包', '围巾'];
  const LIP = ['背景', '帽子', '头发', '手套', '太阳镜', '上衣', '连衣裙', '外套', '袜子', '裤子', '连体衣', '围巾', '裙子', '脸', '左臂', '右臂', '左腿', '右腿', '左鞋', '右鞋'];
  const labelsFor = (key) => (key === 'segment-schp-lip' ? LIP : ATR);
  const RES = [[0, '原始尺寸（超过约 2000 万像素时由 PS 自动缩）'], [4096, '上限 4096'], [3072, '上限 3072'], [2048, '上限 2048（省内存）']];
  const MATTING_SLIDERS = [
    ['threshold', '边缘阈值', 0, 100, 1, '', '越大边缘越硬，头发丝更少但更干净'],
    ['contrast', '边缘对比', 0, 100, 1, '', '拉开半透明边缘的对比'],
    ['shrink', '收缩 / 扩张', -5, 5, 1, 'px', '负数往里收，正数往外扩'],
    ['despeckle', '去碎片', 0, 50, 1, '‰', '去掉面积小于这个比例的碎块'],
    ['feather', '羽化', 0, 20, 1, 'px', '边缘柔化的宽度'],
  ];

  const P = () => root.PRESETS;
  const E = () => root.MATTINGENGINE;
  const TS = () => root.K4ToolSilhouettes;
  const doc = () => root.document;
  const host = () => (typeof UI.host === 'function' ? UI.host() || {} : {});
  const report = (code, extra) => { if (root.ERR && typeof root.ERR.report === 'function') { try { root.ERR.report(code, extra || {}); } catch (_) { /* outlet */ } } };
  const messageOf = (e) => (e && e.message ? e.message : String(e));
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function fail(code, message) { const e = new Error(message); e.code = code; return e; }

  function toolKindOf(p) {
    const k = p && p.kind;
    if (!k) return 'matting';
    if (TS() && TS().getPreset(p)) return k;
    if (['camera-light', 'scene-pack', 'poster', 'hemisynth', 'kao', 'segment', 'sam2', 'glow'].includes(k)) return k;
    return 'matting';
  }
  const labelOf = (kind) => LABELS[kind] || '工具';
  function valuesOf(p) {
    const kind = toolKindOf(p);
    const store = P();
    const d = { matting: store.mattingDefaults, segment: store.segmentDefaults, sam2: store.sam2Defaults, glow: store.glowDefaults }[kind];
    const base = typeof d === 'function' ? d() : (d && typeof d === 'object' ? d : {});
    return JSON.parse(JSON.stringify(Object.assign({}, base, store.presetParams(p))));
  }
  async function saveValues(p, values) {
    const store = P();
    const live = store.presetById(p.id) || p;
    try { await store.savePreset(Object.assign({}, live, { content: JSON.stringify(values) })); } catch (e) { report('PRESET_SAVE_FAILED', { message: messageOf(e) }); }
  }

  // ── the panel ───────────────────────────────────────────────────────────────────
  const stamps = new WeakMap();
  function engineStamp(s) {
    return JSON.stringify([s.available, s.probed, s.probing, s.probedAt, s.lastError, s.tiers]);
  }
  function fillToolDetail(body, preset, target, options) {
    const embedded = !!(options && options.embedded);
    if (body.dataset.toolPresetId === preset.id && body.contains(doc().activeElement)) return;
    body.textContent = '';
    body.dataset.toolPresetId = preset.id;
    if (target === 'detail') { const n = typeof host().detailName === 'function' ? host().detailName() : null; if (n) n.textContent = preset.title || '工具'; }
    const panel = el('div', 'tp-panel', body);
    const kind = toolKindOf(preset);
    const values = valuesOf(preset);
    const set = (k, v) => { values[k] = v; return saveValues(preset, Object.assign({}, values)); };
    if (['matting', 'segment', 'sam2'].includes(kind)) enginePanel(panel, preset, kind, values, set, body, target);
    else if (kind === 'glow') glowPanel(panel, values, set);
    else if (CREATIVE.includes(kind) || kind === 'camera-light') openerPanel(panel, preset, kind);
    else launchPanel(panel, preset);
    if (!embedded) foot(el('div', 'pp-foot', body), kind);
  }
  function foot(f, kind) {
    const titles = { glow: '抓取 Photoshop 图片并打开辉光预览' };
    const run = el('button', 'pp-btn pp-run', f, '开始计算'); run.type = 'button'; run.dataset.action = 'run';
    run.title = titles[kind] || (['matting', 'segment', 'sam2'].includes(kind) ? '抓 Photoshop 选区，抠完贴回去' : '开始');
    run.addEventListener('click', () => { const h = host(); if (typeof h.onRun === 'function') h.onRun(UI.getText()); });
    const x = el('button', 'pp-btn pp-clear', f, '×'); x.type = 'button'; x.dataset.action = 'clear';
    x.title = kind === 'glow' || ['matting', 'segment', 'sam2'].includes(kind) ? '取消选中（回到提示词）' : '取消选中工具，返回提示词';
    x.addEventListener('click', () => UI.unloadPreset());
  }
  function row(panel, label, desc) {
    const r = el('label', 'tp-row', panel);
    el('span', 'tp-label', r, label);
    const slot = el('span', 'tp-control', r);
    if (desc) { el('div', 'tp-desc', r, desc); r.title = desc; }
    return slot;
  }
  function select(slot, choices, value, onChange) {
    const s = el('select', '', slot);
    for (const [v, t, tip] of choices) { const o = el('option', '', s, t); o.value = String(v); if (tip) o.title = tip; }
    s.value = String(value);
    s.addEventListener('change', () => onChange(s.value));
    return s;
  }
  function slider(panel, key, label, min, max, step, unit, desc, values, set) {
    const slot = row(panel, label, desc);
    const input = el('input', '', slot);
    input.type = 'range'; input.min = String(min); input.max = String(max); input.step = String(step);
    input.value = String(values[key] === undefined ? min : values[key]);
    input.dataset.key = key;
    const out = el('span', 'tp-value', slot, input.value + unit);
    const fillTrack = () => { input.style.setProperty('--tp-fill', ((Number(input.value) - min) / (max - min) * 100) + '%'); };
    fillTrack();
    input.addEventListener('input', () => { out.textContent = input.value + unit; fillTrack(); set(key, Number(input.value)); });
  }

  function enginePanel(panel, preset, kind, values, set, body, target) {
    const M = E();
    const label = labelOf(kind);
    let snap = M ? M.snapshot() : {};
    if (M) {
      const probing = M.probe(false);
      // Only a probe that really went out is waited for; a cached answer never redraws.
      if (M.snapshot().probing) {
        stamps.set(body, engineStamp(snap));
        Promise.resolve(probing).then(() => {
          if (!body.isConnected || body.dataset.toolPresetId !== preset.id || body.contains(doc().activeElement)) return;
          const now = M.snapshot();
          if (engineStamp(now) === stamps.get(body)) return;
          const p = P().presetById(preset.id);
          if (p) fillToolDetail(body, p, target);
        }).catch(() => {});
      }
      snap = M.snapshot();
    }
    const head = el('div', 'tp-status', panel);
    const reason = M ? M.unusableReason(kind) : '调度层没加载';
    if (snap.probing && !snap.probed) el('div', '', head, '正在检查' + label + '引擎…');
    else if (reason) { el('div', 'tp-warn', head, '⚠ 现在还用不了'); el('div', '', head, reason); }
    else { el('div', '', head, label + '引擎在线 · ' + (snap.device || '')); el('div', 'tp-desc', head, '参数改完立刻生效，不用保存。先在 Photoshop 里框好选区，再按开始计算的快捷键。'); }
    if (M && !snap.probing) {
      const again = el('button', 'tp-recheck', head, '重新检查'); again.type = 'button'; again.title = '再探一次引擎（刚启动了引擎的话点这个）';
      again.addEventListener('click', () => { again.blur(); again.textContent = '检查中…'; again.disabled = true; Promise.resolve(M.probe(true)).finally(() => { const p = P().presetById(preset.id); if (p && body.isConnected) fillToolDetail(body, p, target); }); });
    }
    const models = M ? Object.entries(M.modelsOfKind(kind)) : [];
    const tierChoices = [['auto', '自动（用能跑的最高档）']].concat(models.map(([key, m]) => [m.tier !== undefined ? m.tier : key, (m.name || key) + (m.state === 'broken' ? '（用不了）' : m.state === 'missing' ? '（未安装）' : ''), m.reason || '']));
    const tierSlot = row(panel, '模型档位');
    select(tierSlot, tierChoices, values.tier === undefined ? 'auto' : values.tier, (v) => { set('tier', v === 'auto' ? 'auto' : Number(v)).then(redraw); });
    const modelKey = chosenModelKey(kind, values.tier);
    const chosen = models.find(([key]) => key === modelKey);
    if (chosen && chosen[1].description) el('div', 'tp-desc', panel, chosen[1].description);
    select(row(panel, '抓图分辨率', '默认原始尺寸，抠出来多大就贴回多大。选区特别大（几千像素以上）时如果觉得卡，往下调一档。'), RES, values.res || 0, (v) => set('res', Number(v)));
    if (kind === 'matting') {
      select(row(panel, '结果怎么进 Photoshop', '盖印加蒙版可以拿画笔继续改；透明图层是以前的做法。'), [['mask', '盖印一层 + 加蒙版（推荐，能拿画笔改）'], ['layer', '贴一张透明图层（老做法）']], values.applyMode || 'mask', (v) => set('applyMode', v));
      const refine = el('input', '', row(panel, '边缘精修', '头发丝和半透明边缘再算一遍')); refine.type = 'checkbox'; refine.checked = values.refine !== false;
      refine.addEventListener('change', () => set('refine', refine.checked));
      for (const s of MATTING_SLIDERS) slider(panel, s[0], s[1], s[2], s[3], s[4], s[5], s[6], values, set);
    } else if (kind === 'segment') {
      const box = el('div', 'tp-parts', panel);
      el('div', 'tp-label', box, '要哪些部位');
      el('div', 'tp-desc', box, '一个都不勾 = 全要（模型认出什么给什么）。勾上之后只做勾中的那几个。每个部位在 Photoshop 里是一个图层 + 一个蒙版，图层名就是部位名。');
      const engineLabels = chosen && Array.isArray(chosen[1].labels) && chosen[1].labels.length ? chosen[1].labels : null;
      const names = engineLabels || labelsFor(modelKey);
      const parts = new Set(Array.isArray(values.parts) ? values.parts : []);
      const list = el('div', 'tp-part-list', box);
      names.forEach((name, i) => {
        if (i === 0) return;
        const l = el('label', 'tp-part', list);
        const c = el('input', '', l); c.type = 'checkbox'; c.checked = parts.has(i); c.dataset.part = String(i);
        el('span', '', l, name);
        c.addEventListener('change', () => { if (c.checked) parts.add(i); else parts.delete(i); set('parts', [...parts].sort((a, b) => a - b)); });
      });
      const all = el('button', '', box, '全选'); all.type = 'button';
      const none = el('button', '', box, '全不选（= 全要）'); none.type = 'button';
      all.addEventListener('click', () => { all.blur(); set('parts', names.map((_, i) => i).filter((i) => i > 0)).then(redraw); });
      none.addEventListener('click', () => { none.blur(); set('parts', []).then(redraw); });
      const g = el('input', '', row(panel, '组的名字', 'Photoshop 图层面板里那个组叫什么。')); g.type = 'text'; g.placeholder = '留空就用这条预设的名字'; g.value = values.groupName || '';
      g.addEventListener('change', () => set('groupName', g.value));
      slider(panel, 'minPercent', '最小占比', 0, 5, 0.1, '%', '占画面比例低于这个数的部位直接不报。调大 = 只要大块（省事），调小 = 连小配饰也给（图层会多）。', values, set);
    } else {
      const help = el('div', 'tp-help', panel);
      el('b', '', help, '它和抠像不一样');
      for (const t of ['抠像是「它自己找主角」，画面里三个人它可能三个都抠。', '这个是「你指哪它抠哪」—— 你在 Photoshop 里框一个框，它就抠框里那个东西。', '它每次会同时给三个答案（比如框住领口 → 整个人 / 上衣 / 领子），下面这项决定要不要让你挑。']) el('div', '', help, t);
      select(row(panel, '怎么指目标', '先在 Photoshop 里框住大概范围，再按开始计算。框得贴近目标一点，它认得更准。'), [['box', '用你在 Photoshop 里拉的选区当框']], 'box', (v) => set('prompt', v));
      select(row(panel, '三个答案怎么办', '选「我自己挑」时，算完会在任务卡上出现三个小图，点哪个就把哪个盖印成图层蒙版。'), [['ask', '都摆出来，我自己挑（推荐）'], ['auto', '别问了，直接用它最有把握的那个']], values.pick || 'ask', (v) => set('pick', v));
    }
    function redraw() { const p = P().presetById(preset.id); if (p) { const a = doc().activeElement; if (a && body.contains(a)) a.blur(); fillToolDetail(body, p, target); } }
  }
  function chosenModelKey(kind, tier) {
    const M = E();
    if (!M) return '';
    const t = tier === undefined || tier === 'auto' ? M.tierOf(kind) : Number(tier);
    return M.keyForTier(t, kind);
  }
  function glowPanel(panel, values, set) {
    const G = root.GLOW_TOOL;
    el('div', 'tp-help', panel, G ? '从 Photoshop 抓取当前区域，在外置预览中调整辉光。全程本地计算，不收取生图费用。工具素材默认隐藏时，可在剪影管理器中显示它。' : '辉光工具未加载，请重新打开软件。');
    if (G && typeof G.controls === 'function') { try { G.controls(panel, values, (patch) => { for (const [k, v] of Object.entries(patch || {})) set(k, v); }); } catch (e) { report('TOOL_OPEN_FAILED', { message: messageOf(e) }); } }
  }
  function openerPanel(panel, preset, kind) {
    const label = labelOf(kind);
    const b = el('button', 'tp-open', panel, '打开' + label); b.type = 'button'; b.title = '打开' + label;
    b.addEventListener('click', () => {
      try {
        if (kind === 'camera-light') { const L = root.K4CameraLight; if (!L || typeof L.open !== 'function') throw fail('LIGHTING_FAILED', '相机与灯光没加载'); Promise.resolve(L.open(preset)).catch((e) => report((e && e.code) || 'LIGHTING_FAILED', { message: messageOf(e) })); return; }
        const C = root.K4CreativeTools;
        if (!C || typeof C.open !== 'function') throw fail('CREATIVE_TOOL_FAILED', '创作工具没加载');
        Promise.resolve(C.open(kind === 'scene-pack' ? 'scene' : kind, preset)).catch((e) => report((e && e.code) || 'CREATIVE_TOOL_FAILED', { message: messageOf(e) }));
      } catch (e) { report(e.code || 'CREATIVE_TOOL_FAILED', { message: messageOf(e) }); }
    });
  }
  function launchPanel(panel, preset) {
    const t = TS();
    const def = t ? t.getPreset(preset) : null;
    const head = el('div', 'tp-head', panel);
    if (def) { const i = el('span', '', head); i.innerHTML = t.icon(def, 24); }
    el('span', '', head, '工具工作面');
    if (def && def.description) { const q = el('button', 'tp-help-btn', head, '?'); q.type = 'button'; q.title = def.description; q.setAttribute('aria-label', '说明：' + def.description); }
    const available = !!(def && t && t.available(root, def));
    el('div', 'tp-status', panel, available ? (preset.id === (def && def.presetId) ? '配置来源：当前工具' : '配置来源：本条预设') : '工具模块未加载，请重新打开软件。');
    if (def && def.key === 'seam-review') { reviewSection(panel, available); return; }
    const steps = def && def.key === 'scope' ? ['读取画布', '查看亮度颜色', '返回预设'] : def && def.key === 'batch' ? ['检查照片队列', '调整单项配置', '按序执行'] : ['准备图片', '调整参数', '预览并传回'];
    const ol = el('ol', 'tp-steps', panel);
    for (const s of steps) el('li', '', ol, s);
    const label = def ? def.title : preset.title;
    const open = el('button', 'tp-open', panel, '打开' + label); open.type = 'button'; open.setAttribute('aria-label', '打开' + label + '工作面');
    open.disabled = !available;
    let opening = false;
    open.addEventListener('click', () => {
      if (opening) return;
      opening = true;
      Promise.resolve().then(() => t.open(root, preset)).catch((e) => report((e && e.code) || 'TOOL_OPEN_FAILED', { message: messageOf(e) })).finally(() => { opening = false; open.disabled = !available; });
    });
  }

  // The retouch-trace review: one button starts it, its candidates locate the canvas. The
  // panel follows the review's state for as long as its button is in the document.
  const REVIEW_TYPES = { joint: '重点复核', 'precision-only': '局部细节', 'seam-only': '边界线索' };
  const reviewTypeLabel = (type) => REVIEW_TYPES[type] || '复核线索';
  function reviewSection(panel, available) {
    const R = root.K4SeamReview;
    const start = el('button', 'tp-open tp-review-run', panel, '抓取当前 PS 画布并检测修图痕迹'); start.type = 'button';
    start.setAttribute('aria-label', '抓取当前 Photoshop 文档整张画布并检测修图痕迹');
    const status = el('div', 'tp-review-status', panel);
    const box = el('div', 'tp-review', panel); box.hidden = true;
    box.setAttribute('role', 'group'); box.setAttribute('aria-label', 'AI 修图痕迹检测候选列表');
    const head = el('div', 'tp-review-head', box);
    el('span', '', head, '候选位置');
    const count = el('span', 'tp-review-count', head);
    el('div', 'tp-desc', box, '点击一项可把 Photoshop 画布定位到对应区域；按住 Alt 点击会放大查看。定位不会修改像素、选区或图层显隐。');
    const list = el('div', 'tp-review-list', box);
    const note = el('div', 'tp-review-note', box);
    let locating = null;
    let snap = {};
    const read = () => { try { return (R && typeof R.snapshot === 'function' && R.snapshot()) || {}; } catch (_) { return {}; } };
    function paint(next) {
      snap = next && typeof next === 'object' ? next : read();
      const busy = !!snap.busy;
      start.disabled = !available || busy;
      status.textContent = snap.message ? String(snap.message) : '';
      const rows = Array.isArray(snap.candidates) ? snap.candidates : [];
      box.hidden = !rows.length;
      count.textContent = '共 ' + rows.length + ' 项';
      list.textContent = '';
      const blocked = busy || !!snap.focusBusy || locating !== null;
      rows.forEach((c, i) => {
        const typeLabel = reviewTypeLabel(c.type);
        const label = c.label ? String(c.label) : typeLabel;
        const r = c.region || {};
        const n = (v) => Math.round(Number(v) || 0);
        const b = el('button', 'tp-review-row', list); b.type = 'button';
        b.dataset.candidateId = String(c.id);
        b.dataset.type = String(c.type || 'other');
        if (snap.selectedCandidateId !== undefined && snap.selectedCandidateId !== null && String(snap.selectedCandidateId) === String(c.id)) b.classList.add('selected');
        b.setAttribute('aria-label', '定位到候选 ' + String(Number.isFinite(Number(c.index)) ? Number(c.index) : i + 1).padStart(2, '0') + '：' + label);
        b.disabled = blocked;
        el('span', 'tp-review-dot', b);
        const text = el('span', 'tp-review-text', b);
        el('span', 'tp-review-label', text, label);
        el('span', 'tp-review-line', text, typeLabel + ' · 左 ' + n(r.left) + ' / 上 ' + n(r.top) + ' · ' + n(r.width) + '×' + n(r.height));
        el('span', 'tp-review-go', b, locating === String(c.id) ? '定位中…' : '定位');
        b.addEventListener('click', (e) => locate(c, e.altKey));
      });
    }
    async function locate(c, alt) {
      if (!R || typeof R.focus !== 'function' || locating !== null) return;
      locating = String(c.id);
      note.textContent = '';
      paint(snap);
      try {
        const r = await R.focus(c.id, { mode: alt ? 'zoom-in' : 'fit' });
        if (r && r.busy) note.textContent = '正在处理上一个定位，请稍候。';
      } catch (e) { note.textContent = messageOf(e); }
      locating = null;
      if (start.isConnected) paint(read());
    }
    start.addEventListener('click', () => {
      if (!R || typeof R.run !== 'function') return;
      Promise.resolve().then(() => R.run()).catch((e) => { status.textContent = messageOf(e); });
    });
    let off = null;
    if (R && typeof R.subscribe === 'function') {
      try {
        off = R.subscribe((s) => {
          if (!start.isConnected) { if (typeof off === 'function') { const f = off; off = null; f(); } return; }
          paint(s && typeof s === 'object' && Array.isArray(s.candidates) ? s : read());
        });
      } catch (_) { off = null; }
    }
    // Panels are replaced by clearing their body; the subscription ends with the button.
    if (typeof off === 'function' && typeof root.MutationObserver === 'function') {
      const mo = new root.MutationObserver(() => { if (!start.isConnected) { mo.disconnect(); if (typeof off === 'function') { const f = off; off = null; f(); } } });
      mo.observe(doc().body || doc().documentElement, { childList: true, subtree: true });
    }
    paint(read());
  }

  // ── launching, base tools ───────────────────────────────────────────────────────
  function refreshToolParams(id) {
    if (!UI.prompt || UI.prompt.toolId !== id) return;
    const p = P().presetById(id);
    if (!p) return;
    for (const target of ['zone', 'detail']) {
      const body = target === 'zone' ? doc().querySelector('#promptZone .qz-body') : (typeof host().detailBody === 'function' ? host().detailBody() : null);
      if (body && body.dataset.toolPresetId === id) fillToolDetail(body, p, target);
    }
  }
  function basePreset(mode) {
    const id = BASE[mode];
    const p = id && P() ? P().presetById(id) : null;
    if (!p) throw fail('TOOL_OPEN_FAILED', '没有找到「' + labelOf(mode) + '」的出厂预设，请重新打开软件（启动时会自动补回）');
    return p;
  }
  function selectQuietly(p) {
    if (UI.prompt.toolId === p.id) return;
    UI.prompt.toolId = p.id;
    UI.prompt.workflowParameters = {}; UI.prompt.workflowPresetId = null;
    UI.state.selPreset = p.id;
    if (root.K4PresetReferences) { try { root.K4PresetReferences.clearAll(); } catch (_) { /* none */ } }
    if (typeof UI.savePromptState === 'function') UI.savePromptState();
  }
  const K4BaseTools = Object.freeze({
    open(mode) { try { return Promise.resolve(UI.loadPreset(basePreset(mode), true)); } catch (e) { return Promise.reject(e); } },
    mountPanel(container, mode) {
      const p = basePreset(mode);
      selectQuietly(p);
      fillToolDetail(container, p, 'embedded', { embedded: true });
      return () => { container.textContent = ''; delete container.dataset.toolPresetId; };
    },
    run(mode) {
      const p = basePreset(mode);
      selectQuietly(p);
      const h = host();
      if (typeof h.onRun !== 'function') throw fail('TOOL_OPEN_FAILED', '开始按钮没有接上（预设模块的宿主没准备好），请重新打开软件');
      return h.onRun(UI.getText());
    },
  });

  Object.assign(UI, {
    fillToolDetail,
    refreshToolParams, toolKindOf,
    canOpenToolPreset: (p) => { const t = TS(); const def = t && p ? t.getPreset(p) : null; return !!(def && t.available(root, def)); },
    openToolPreset: (p) => { const t = TS(); return t.open(root, p || UI.getToolPreset()); },
    PARSING_LABELS: Object.freeze({ atr: ATR, lip: LIP }),
  });
  if (root) root.K4BaseTools = K4BaseTools;
})(typeof window !== 'undefined' ? window : null);
