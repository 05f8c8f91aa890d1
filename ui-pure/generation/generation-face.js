/* K4GenerationFace — the face of the generation card and the page's form controls: the six
 * everyday parameters on the card's first level (model, resolution, aspect ratio, number of
 * images, anti-truncation, capture resolution), the colour-match mode and its switches, the
 * compute-source selector with the account button, the price and quota block beside the model,
 * the Qwen-mode linkage of these values, the resolution of a workflow preset, the batch steps
 * and the wheel over them, the quick-parameter strip of the preset cards, the prompt sanitiser
 * applied just before sending, and the slider, switch and rolling digits every card uses.
 * Fields marked `data-ai-field` write the generation runtime record, fields marked
 * `data-setting` the settings record. The main script hands over its runtime record and
 * limits with `configure` and attaches the listeners with `install` where it always did; the
 * main script's functions (its shared scope's global functions) are called by their names. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`; `wiring` also
  // answers ready() (the boot step has drawn the card once), aspects() and sizes() (the choice
  // lists of a later part).
  let aiRuntime, aiStr, aiNum, aiErrText, AI_BATCH_MAX, AI_ANTI_LABELS, ANTI_MODE_TIP, AI_SIZE_SIDE, CARD_GENERATION, cards;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiRuntime, aiStr, aiNum, aiErrText, AI_BATCH_MAX, AI_ANTI_LABELS, ANTI_MODE_TIP, AI_SIZE_SIDE, CARD_GENERATION, cards } = services); }

  // ── Card face: the prompt sanitiser, the unit price and the price and quota block ──
  const AI_FILL_MARKER = /【填空:([^=】]+)(?:=([^】]*))?】/g;
  const AI_MODULE_BLOCK = /\/\/ MODULE_START:([\w\u4e00-\u9fff-]+)[\s\S]*?\/\/ MODULE_END:\1(?![\w\u4e00-\u9fff-])/g;
  const AI_MODULE_PARAM = /@param:([^"]*)"\s*:\s*(-?\d+(?:\.\d+)?)/g;
  // Only the copy that is sent: the preset and the input box keep their text.
  function sanitizePrompt(raw) {
    let text = aiStr(raw);
    const first = new Map();
    for (const m of text.matchAll(AI_FILL_MARKER)) if (!first.has(m[1])) first.set(m[1], m[2] === undefined ? '' : m[2]);
    text = text.replace(AI_FILL_MARKER, (_, name) => first.get(name));
    if (!text.includes('// MODULE_START:')) return text;
    // A module's slider pulled to 0 means the module is not wanted at all.
    return text.replace(AI_MODULE_BLOCK, (block) => {
      for (const m of block.matchAll(AI_MODULE_PARAM)) {
        if (/_(desc|label|note|range)$/.test(m[1])) continue;
        if (Number(m[2]) === 0) return '';
      }
      return block;
    });
  }
  function aiPositive(v) { if (typeof v === 'boolean' || v === null || v === undefined || v === '') return null; const n = Number(v); return Number.isFinite(n) && n > 0 ? n : null; }
  // Unknown stays unknown: a price is never estimated. The row names the catalogue entry the
  // price came from, for the tooltip.
  function aiPriceRow(model, size) {
    const slot = aiModelSlot();
    const name = aiStr(model).trim();
    if (slot === 'aji' || slot === 'momo') {
      const cat = window.K4SupplierModels;
      let known = false;
      try { known = !!(cat && typeof cat.requestId === 'function' && cat.requestId(slot, name, size) !== null); } catch (_) { known = false; }
      if (known) {
        try { const hit = cat.priceFor(slot, name, size); const price = aiPositive(hit && hit.price); return price === null ? null : { price, model: aiStr(hit.model) }; } catch (_) { return null; }
      }
      if (slot === 'momo') return null;
      try {
        const row = window.K4AjiPrices && typeof K4AjiPrices.priceFor === 'function' ? K4AjiPrices.priceFor(name, size) : null;
        const price = aiPositive(row && row.price);
        return price === null ? null : { price, model: aiStr(row.model) };
      } catch (_) { return null; }
    }
    let rows = [];
    try { rows = window.K4ProviderSettings && typeof K4ProviderSettings.modelsFor === 'function' ? K4ProviderSettings.modelsFor(slot) || [] : []; } catch (_) { rows = []; }
    const row = rows.find((r) => r && typeof r === 'object' && (aiStr(r.id) === name || aiStr(r.name) === name));
    if (!row) return null;
    const p = row.priceUSD;
    const price = typeof p === 'number' ? aiPositive(p)
      : p && typeof p === 'object' ? aiPositive(p[aiStr(size).toUpperCase()] !== undefined ? p[aiStr(size).toUpperCase()] : p[aiStr(size)]) : null;
    return price === null ? null : { price, model: aiStr(row.id || row.name) };
  }
  function modelUnitPrice(model, size) { const row = aiPriceRow(model, size); return row ? row.price : null; }
  function aiQuotaMoney(n) { return '¥' + (n >= 10 ? n.toFixed(1) : n.toFixed(2)); }
  function aiQuotaBlock(state, lines, title) {
    return '<div class="ai-quota" data-quota-state="' + state + '" title="' + escapeHtml(title) + '">'
      + lines.map((l) => '<div class="ai-quota-line">' + l + '</div>').join('') + '</div>';
  }
  function modelQuotaHtml() {
    // The Qwen mode has its own quota line; a workflow preset has no model to price.
    if (qwenCardActive()) return qwenQuotaHtml();
    if (qwenEnabled() || gcWorkflowPreset()) return '';
    if (!aiConnectionConfigured()) return '';
    const slot = aiModelSlot();
    const model = aiStr(aiRuntime.model).trim();
    const size = aiStr(aiRuntime.size);
    const batch = aiClampBatch(aiRuntime.batch);
    const row = aiPriceRow(model, size);
    const price = row ? row.price : null;
    let bal = null;
    try { bal = window.K4ProviderSettings && typeof K4ProviderSettings.balanceFor === 'function' ? K4ProviderSettings.balanceFor(slot) : null; } catch (_) { bal = null; }
    const amount = bal && bal.amount !== null && bal.amount !== undefined && Number.isFinite(Number(bal.amount)) ? Number(bal.amount) : null;
    if (slot === 'aji' || slot === 'momo') {
      const name = slot === 'aji' ? '阿吉' : '墨墨';
      if (price === null) {
        return aiQuotaBlock('unknown', ['单价未知 · 以' + name + '账单为准'], name + '的模型目录里没有「' + model + (size ? ' ' + size : '') + '」这一档的价格（或目录还没拉到）。'
          + '花多少以' + name + '的账单为准；' + name + '在我们后台「线路与模型」页填上价格就能显示。');
      }
      // The relay's own bill is in yuan: the sign only, never a conversion.
      const money = bal && bal.unit === 'usd' ? amount : null;
      const count = money !== null ? Math.floor(money / price + 1e-9) : 0;
      const lines = [aiQuotaMoney(price) + '/张 · 本次 ' + aiQuotaMoney(price * batch), money !== null ? '余额够 ' + count + ' 张' : '余额未查 · 设置里点「检查连接」'];
      const title = name + '参考价：' + aiQuotaMoney(price) + '/张' + (row.model ? '（' + row.model + '）' : '') + '；本次 ' + batch + ' 张约 ' + aiQuotaMoney(price * batch) + '。'
        + (money !== null ? '余额 ¥' + money.toFixed(2) + '，按这个单价还够约 ' + count + ' 张' + (bal.stale ? '（余额是上次查到的）' : '') + '。'
          : '余额还没查过：到设置卡「用哪家生图」点「检查连接」就能算出还够几张。')
        + '实际以' + name + '账单为准；只是参考价，不扣平台积分。';
      return aiQuotaBlock('known', lines, title);
    }
    const queryable = !!(window.K4ProviderBalance && typeof K4ProviderBalance.canQuery === 'function' && K4ProviderBalance.canQuery(slot));
    if (!queryable) return aiQuotaBlock('none', ['自定连接 · 不折算'], '这个连接查不了余额，张数不折算。');
    if (amount === null) return aiQuotaBlock('none', ['余额未查 · 点设置卡「检查连接」'], '还没查过余额。');
    if (bal.unit === 'pts') return aiQuotaBlock('known', ['余额 ' + Math.round(amount).toLocaleString('zh-CN') + ' 积分 · 不折算张数'], '这个连接的余额是积分，不折算成张数。');
    if (price === null) return aiQuotaBlock('unknown', ['—　单价数据未接入'], '没有这个模型的单价，不估算张数。');
    return aiQuotaBlock('known', ['约能生成 <b>' + Math.floor(amount / price) + '</b> 张（¥' + price.toFixed(2) + '/张）'], '余额 ¥' + amount.toFixed(2) + ' ÷ 单价 ¥' + price.toFixed(2) + '/张');
  }
  function refreshModelQuota() {
    const html = modelQuotaHtml();
    for (const n of document.querySelectorAll('[data-model-quota]')) {
      if (n._aiQuota === html) continue;
      n._aiQuota = html;
      n.innerHTML = html;
      n.classList.remove('ai-quota-flash');
      void n.offsetWidth;
      if (html) n.classList.add('ai-quota-flash');
    }
  }
  // ── Card face: the everyday parameters on the generation card ──
  let gcSyncing = false;
  let gcSignature = null;
  // A slider held under the pointer keeps its own value: a refresh meanwhile would fight the drag.
  let gcSliderDrag = false;
  const GC_CAPTURE_EDGES = Object.freeze(['1024', '1536', '2048', '3072', '4096']);
  const COLOR_MODE_SHORT_OPTIONS = Object.freeze([['off', '不校色'], ['global', '全局'], ['precise', '精准'], ['hybrid', '混合']]);
  const COLOR_MODE_TIP = ['校色方式（把 AI 图的颜色套回原图色调）：', '· 不校色 —— 保持 AI 原本的颜色', '· 全局 —— 整张图按颜色配平，不看位置（AI 大改内容时整体颜色会被带偏）',
    '· 精准 —— 按位置把原图颜色换回来（AI 改过的地方会出鬼影）', '· 混合 —— 只校内容没变的地方（偏保守，但最不容易出鬼影）'].join('\n');
  const GC_NO_MODEL_TIP = '还没有模型 —— 请到设置卡「用哪家生图」里配置这个服务商的地址和 API Key，然后点「检查连接」';
  const GC_QWEN_MODEL_LABEL = '开源模型模式：固定走 ComfyUI 工作流';
  const GC_QWEN_MODEL_TIP = '开源模型模式开着：固定走 ComfyUI 工作流。剪影预设里关掉开源模型模式就换回原来的模型。';
  const GC_WF_SIZE_TIP = '这条工作流预设按这里选的尺寸出图（跟预设参数里的「分辨率」是同一个值）';
  const GC_QWEN_SIZE_TIP = '开源模型最高 2K';
  function gcFaceHost() { const card = CARD_GENERATION >= 0 ? cards[CARD_GENERATION] : null; return card ? card.querySelector('[data-generation-fields]') : null; }
  function gcWorkflowPresetRecord() {
    if (!aiRuntime.workflowPresetId || !window.PRESETS || typeof PRESETS.presetById !== 'function') return null;
    try { const p = PRESETS.presetById(aiRuntime.workflowPresetId); return p && aiIsWorkflowRequest({ workflowPreset: p }) ? p : null; } catch (_) { return null; }
  }
  function gcWorkflowPreset() { return !!gcWorkflowPresetRecord(); }
  // The face is rebuilt only when this changes; every other change is a re-sync.
  function qwenCardSignature() {
    const b = workflowResolutionBinding();
    return JSON.stringify([gcWorkflowPreset(), qwenCardActive(), aiBatchMax(), b ? [b.min, b.max] : null]);
  }
  function gcComputeChoices() {
    const s = aiSettings();
    if (qwenCardActive()) {
      return { key: 'qwenSource', value: aiStr(s.qwenSource) === 'local' ? 'local' : 'platform', rows: [
        ['platform', '云端开源模型', aiSignedIn(), ''],
        ['local', '本机 ComfyUI', !!aiStr(s.comfyUrl).trim(), ''],
      ] };
    }
    if (gcWorkflowPreset()) {
      const rhOff = !!window.K4_RUNNINGHUB_OFF;
      return { key: 'workflowSource', value: aiStr(s.workflowSource) || 'own', rows: [
        ['local', '本地 ComfyUI', !!aiStr(s.comfyUrl).trim(), ''],
        ['own', rhOff ? '自有工作流（RunningHub）' : '自有工作流', !rhOff && !!aiStr(s.runninghubKey).trim(), rhOff ? 'rh-off' : ''],
        ['platform', '平台工作流', aiSignedIn(), ''],
      ] };
    }
    const titles = window.K4ProviderConnections && K4ProviderConnections.TITLES ? K4ProviderConnections.TITLES : {};
    const slot = aiModelSlot();
    return { key: 'imageComputeSource', value: aiStr(s.imageComputeSource) || 'own', rows: [
      ['own', '自有 API · ' + (aiStr(titles[slot]) || slot || '其他'), aiProviderReady(), ''],
      ['platform', '平台算力', false, '暂未开放'],
    ] };
  }
  // The account button's points: the last answer, when it was asked, whether a query is out, and
  // an epoch that makes any answer asked for another account or session worthless.
  const gcPoints = { epoch: 0, at: -Infinity, pending: false, value: null };
  const GC_POINTS_MAX_AGE_MS = 60000;
  function gcPointsInvalidate() { gcPoints.epoch += 1; gcPoints.at = -Infinity; gcPoints.pending = false; gcPoints.value = null; }
  function gcSessionVersion() { try { const be = aiBackend(); const st = be && typeof be.state === 'function' ? be.state() : null; return st ? st.sessionVersion : undefined; } catch (_) { return undefined; } }
  function gcAccountText(busy) {
    const prefix = busy ? aiActiveCount() + ' 个任务处理中 · ' : '';
    if (!aiSignedIn()) return prefix + '未登录 · 账号设置';
    const v = gcPoints.value;
    return prefix + (v ? '通用 ' + v.common + ' · Banana ' + v.banana + ' 积分' : '已登录 · 账单与余额');
  }
  function gcPointsRefresh(selected) {
    if (selected !== 'platform' || !aiSignedIn() || gcPoints.pending || Date.now() - gcPoints.at < GC_POINTS_MAX_AGE_MS) return;
    const be = aiBackend();
    if (!be || typeof be.points !== 'function') return;
    const epoch = gcPoints.epoch;
    const account = aiAccountId();
    const version = gcSessionVersion();
    gcPoints.pending = true;
    // A failed query waits out the same minute: the button keeps its text and the service is not
    // asked on every refresh.
    gcPoints.at = Date.now();
    Promise.resolve().then(() => be.points()).then((reply) => {
      if (epoch !== gcPoints.epoch) return;
      gcPoints.pending = false;
      if (account !== aiAccountId() || version !== gcSessionVersion()) return;
      const b = reply && reply.balances && typeof reply.balances === 'object' ? reply.balances : {};
      const num = (v) => (v === null || v === undefined || v === '' || typeof v === 'boolean' || !Number.isFinite(Number(v)) ? null : Number(v));
      const common = num(b.common);
      const banana = num(b.banana);
      if (common === null || banana === null) return;
      gcPoints.value = { common, banana };
      syncGenerationCompute();
      if (window.K4MainCardShortcuts && typeof K4MainCardShortcuts.refresh === 'function') { try { K4MainCardShortcuts.refresh('settings'); } catch (_) {} }
    }, () => { if (epoch === gcPoints.epoch) gcPoints.pending = false; });
  }
  function syncGenerationCompute() {
    const host = gcFaceHost();
    // A stored "platform" stays as chosen (the onboarding guide's answer, a plan priced on that
    // route): rewriting it here on every draw undid the choice behind the user's back. The row
    // shows it as not open, and a run on it stops before any charge with the platform's words.
    if (!host) return;
    const sel = host.querySelector('[data-gc-compute]');
    if (!sel) return;
    const c = gcComputeChoices();
    const busy = aiActiveCount() > 0;
    gcSyncing = true;
    try {
      sel.textContent = '';
      for (const [value, label, ready, note] of c.rows) {
        const suffix = ready ? '' : ' · ' + (note === 'rh-off' ? '暂未接通' : note || (value === 'platform' ? '需登录' : '需配置'));
        const o = el('option', '', sel, label + suffix);
        o.value = value;
        o.disabled = value !== c.value && !!note;
      }
      sel.value = c.value;
      sel.setAttribute('data-gc-key', c.key);
      sel.disabled = busy;
      sel.title = busy ? '当前任务结束后可切换工作流引擎' : '本次生成工作流引擎';
      const account = host.querySelector('[data-gc-account]');
      if (account) account.textContent = gcAccountText(busy);
    } finally { gcSyncing = false; }
    gcPointsRefresh(c.value);
  }
  function gcRow(parent, label, tip) {
    const row = el('label', 'gcf-row', parent);
    el('span', 'gcf-label', row, label);
    if (tip) row.title = tip;
    return row;
  }
  // Rows are [value, label, disabled]; the options are rebuilt only when the rows changed, so the
  // custom drop-down is not redrawn on every refresh.
  function gcFillOptions(sel, rows) {
    const key = JSON.stringify(rows);
    if (sel._gcRows === key) return false;
    sel._gcRows = key;
    const keep = sel.value;
    sel.textContent = '';
    for (const [v, l, off] of rows) { const o = el('option', '', sel, l); o.value = String(v); o.disabled = !!off; }
    if (rows.some((r) => String(r[0]) === keep)) sel.value = keep;
    return true;
  }
  function gcSelect(row, attr, name, rows) {
    const sel = el('select', 'gcf-select', row);
    sel.setAttribute(attr, name);
    gcFillOptions(sel, rows.map((r) => (Array.isArray(r) ? [r[0], r[1], false] : [r, r, false])));
    return sel;
  }
  function gcSwitch(parent, label, key, tip) {
    parent.insertAdjacentHTML('beforeend', switchControl(label, 'data-setting="' + escapeHtml(key) + '"', aiSettings()[key] === true, tip));
    const row = parent.lastElementChild;
    row.classList.add('gcf-switch');
    return row.querySelector('input');
  }
  function gcBatchTitle() {
    const max = aiBatchMax();
    return '张数：在这里滚滚轮调（上 +1 / 下 −1，1~' + max + '）' + (qwenCardActive() && max < AI_BATCH_MAX ? '。开源模型模式下上限是服务器按你的账号给的' : '');
  }
  function renderGenerationCardFields() {
    const host = gcFaceHost();
    if (!host) return;
    qwenClampCard();
    gcSignature = qwenCardSignature();
    const workflow = gcWorkflowPreset();
    const binding = workflowResolutionBinding();
    const qwen = qwenCardActive();
    const hadFace = !!host.querySelector('.gcf-face');
    host.textContent = '';
    const face = el('div', 'gcf-face', host);
    const badge = el('div', 'gcf-badge', face);
    badge.setAttribute('data-qwen-badge', '');
    badge.hidden = true;
    const compute = el('div', 'gcf-compute', face);
    const sel = el('select', 'gcf-select', compute);
    sel.setAttribute('data-gc-compute', '');
    sel.setAttribute('aria-label', '本次生成算力来源');
    const gear = el('button', 'gcf-btn', compute, '⚙');
    gear.type = 'button';
    gear.title = '打开算力设置';
    gear.setAttribute('aria-label', '打开算力设置');
    gear.setAttribute('data-gc-settings', '');
    const account = el('button', 'gcf-btn gcf-account', compute, '');
    account.type = 'button';
    account.setAttribute('data-gc-account', '');

    const modelRow = gcRow(face, '模型');
    modelRow.setAttribute('data-gc-model-row', '');
    const hideForWorkflow = [modelRow];
    if (qwen) {
      const model = el('select', 'gcf-select', modelRow);
      model.disabled = true;
      model.setAttribute('aria-label', GC_QWEN_MODEL_LABEL);
      el('option', '', model, 'ComfyUI 工作流').value = '';
      modelRow.title = GC_QWEN_MODEL_TIP;
    } else {
      const options = typeof aiModelOptions === 'function' ? aiModelOptions() : [];
      const model = gcSelect(modelRow, 'data-ai-field', 'model', options.map((r) => [r[0], r[1]]));
      if (!aiConnectionConfigured()) {
        model.disabled = true;
        el('option', '', model, '（还没有模型）').value = '';
        const note = el('div', 'gcf-note', face, '还没有模型 · 去设置卡配连接 API Key');
        note.title = GC_NO_MODEL_TIP;
        hideForWorkflow.push(note);
      } else if (!options.length) {
        el('option', '', model, '（还没有模型 · 去设置卡点「检查连接」）').value = '';
        modelRow.title = GC_NO_MODEL_TIP;
      }
    }
    const quota = el('div', 'gcf-quota', face);
    quota.setAttribute('data-model-quota', '');
    hideForWorkflow.push(quota);
    const sizeRow = gcRow(face, '分辨率', binding ? GC_WF_SIZE_TIP : qwen ? GC_QWEN_SIZE_TIP : '');
    sizeRow.setAttribute('data-gc-size-row', '');
    const size = el('select', 'gcf-select', sizeRow);
    if (binding) size.setAttribute('data-gc-wf-size', ''); else size.setAttribute('data-ai-field', 'size');
    gcFillSize(size);
    const aspectRow = gcRow(face, '比例');
    aspectRow.setAttribute('data-gc-aspect-row', '');
    gcSelect(aspectRow, 'data-ai-field', 'aspectRatio', wiring.aspects());
    hideForWorkflow.push(aspectRow);
    if (!binding) hideForWorkflow.push(sizeRow);
    const batchRow = el('div', 'gcf-row gcf-batch', face);
    batchRow.title = gcBatchTitle();
    batchRow.setAttribute('data-gc-batch-row', '');
    batchRow.insertAdjacentHTML('beforeend', numControl({ name: '张数', min: 1, max: aiBatchMax(), step: 1, value: batchClamp(aiRuntime.batch), suffix: '', cls: 'gcf-nsl', attr: 'data-ai-field="batch"' }));
    const batchNum = batchRow.querySelector('[data-nsl-num]');
    if (batchNum) batchNum.setAttribute('data-gc-batch-num', '');
    gcSelect(gcRow(face, '抗截断', ANTI_MODE_TIP), 'data-ai-field', 'antiMode', AI_ANTI_LABELS.map((l, i) => [i, l]));
    gcSelect(gcRow(face, '抓取', '发给 AI 的图的长边；更大的图有服务商会直接拒收（HTTP 413）'), 'data-setting', 'captureMaxEdge', GC_CAPTURE_EDGES);
    gcSelect(gcRow(face, '校色', COLOR_MODE_TIP), 'data-setting', 'colorMatchMode', COLOR_MODE_SHORT_OPTIONS);
    const switches = el('div', 'gcf-switches', face);
    gcSwitch(switches, '自动传回', 'autoReturn', '生成完成后自动贴回 Photoshop');
    gcSwitch(switches, '用整张图', 'autoFullCanvas', '没有框选区时，直接用整张画布');
    // A workflow preset decides model and ratio itself; its resolution shows only when bound.
    if (workflow) for (const r of hideForWorkflow) r.hidden = true;
    bindNumControls(face);
    gcBindFace(face);
    if (hadFace && window.K4Motion && typeof K4Motion.swap === 'function') { try { K4Motion.swap(face); } catch (_) {} }
    syncGenerationCardFields();
  }
  function gcFillSize(sel) {
    if (sel.hasAttribute('data-gc-wf-size')) {
      const b = workflowResolutionBinding();
      gcFillOptions(sel, b ? workflowSizeRows(b).map(([v, l]) => [String(v), l, false]) : []);
      return;
    }
    gcFillOptions(sel, aiSizeOptionRows());
  }
  function gcBindFace(face) {
    const write = (e) => {
      if (gcSyncing) return;
      const n = e.target;
      if (!n || !n.getAttribute) return;
      if (n.hasAttribute('data-gc-compute')) { if (e.type === 'change') gcComputeChanged(n); return; }
      if (n.hasAttribute('data-gc-wf-size')) { if (e.type === 'change') workflowSizeApply(Number(n.value)); return; }
      const field = n.getAttribute('data-ai-field');
      if (field) {
        if (field === 'batch') {
          aiRuntime.batch = batchClamp(n.value);
          qwenWantedBatch = 0;
          aiMirrorBatchToWorkflow(aiRuntime.batch);
        } else if (field === 'antiMode') aiRuntime.antiMode = aiClampMode(n.value);
        else {
          aiRuntime[field] = n.value;
          if (field === 'model') aiSnapSizeToModel();
        }
        aiSaveTempCache();
        if (e.type === 'change') aiRefreshInPlace();
        return;
      }
      const key = n.getAttribute('data-setting');
      const s = aiSettings();
      if (!key || e.type !== 'change' || !Object.prototype.hasOwnProperty.call(s, key)) return;
      s[key] = n.type === 'checkbox' ? n.checked === true : n.value;
      if (typeof settingsSave === 'function') settingsSave();
      aiRefreshInPlace();
    };
    face.addEventListener('input', write);
    face.addEventListener('change', write);
    face.addEventListener('pointerdown', (e) => {
      const t = e.target && e.target.closest ? e.target : null;
      if (!t) return;
      if (t.closest('input[type=range]')) gcSliderDrag = true;
      // The size field and its custom drop-down: with the 2K quota used up, say why only 1K is left.
      if (t.closest('[data-gc-size-row]')) qwenSizeLockedHint();
    });
    // Presses inside the face are the controls', not the card's own clicks or drags.
    for (const type of ['pointerdown', 'mousedown', 'click']) face.addEventListener(type, (e) => e.stopPropagation());
    face.addEventListener('click', (e) => {
      const t = e.target && e.target.closest ? e.target : null;
      if (!t) return;
      if (t.closest('[data-gc-settings]')) {
        const section = gcWorkflowPreset() ? (aiStr(aiSettings().workflowSource) === 'local' ? 'local' : 'own') : (aiStr(aiSettings().imageComputeSource) === 'platform' ? 'platform' : 'own');
        Promise.resolve().then(() => navigateCard('settings', 0, { section })).catch((err) => aiReport('LAYOUT_FAILED', { message: aiErrText(err) }));
      } else if (t.closest('[data-gc-account]')) {
        if (aiSignedIn() && window.K4AccountCenter && typeof K4AccountCenter.open === 'function') K4AccountCenter.open('billing');
        else Promise.resolve().then(() => navigateCard('settings', 0, { section: 'account' })).catch((err) => aiReport('LAYOUT_FAILED', { message: aiErrText(err) }));
      }
    });
  }
  function gcComputeChanged(sel) {
    const c = gcComputeChoices();
    const row = c.rows.find((r) => r[0] === sel.value);
    if (aiActiveCount() > 0 || !row || (row[3] && row[0] !== c.value)) { syncGenerationCompute(); return; }
    const s = aiSettings();
    s[c.key] = row[0];
    if (c.key === 'workflowSource') s.workflowSourceChosen = true;
    if (typeof settingsSave === 'function') settingsSave();
    aiRefreshInPlace();
  }
  const GC_SYNC_ATTRS = Object.freeze(['data-gc-model-row', 'data-gc-aspect-row', 'data-gc-size-row', 'data-ai-field', 'data-setting', 'data-gc-wf-size']);
  function syncGenerationCardFields() {
    if (!wiring.ready()) return;
    const host = gcFaceHost();
    if (!host) return;
    qwenClampCard();
    if (gcSignature !== qwenCardSignature() || !host.querySelector('.gcf-face')) {
      renderGenerationCardFields();
      if (typeof renderGenerationFoot === 'function') renderGenerationFoot();
      return;
    }
    syncGenerationCompute();
    if (typeof renderGenerationFoot === 'function') renderGenerationFoot();
    refreshQwenBadge();
    const s = aiSettings();
    const workflow = gcWorkflowPreset();
    const binding = workflowResolutionBinding();
    // Hiding rows and filling the size list adds or removes no marked element: one walk of the
    // face finds every one this sync writes.
    const marked = K4Dom.marked([host], GC_SYNC_ATTRS);
    gcSyncing = true;
    try {
      for (const [attr, shown] of [['data-gc-model-row', !workflow], ['data-gc-aspect-row', !workflow], ['data-gc-size-row', !workflow || !!binding]]) {
        for (const row of marked.get(attr)) {
          row.hidden = !shown;
          for (const c of row.querySelectorAll('select, input')) if (!shown) c.disabled = true;
        }
      }
      let size = null;
      for (const row of marked.get('data-gc-size-row')) if ((size = row.querySelector('select'))) break;
      if (size) gcFillSize(size);
      // In page order, each once, as one query for the three would give them.
      const fields = [...new Set(['data-ai-field', 'data-setting', 'data-gc-wf-size'].flatMap((a) => marked.get(a)))]
        .sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
      for (const n of fields) {
        if (n === document.activeElement) continue;
        const field = n.getAttribute('data-ai-field');
        if (field === 'batch' && gcSliderDrag) continue;
        const v = n.hasAttribute('data-gc-wf-size') ? (binding && binding.value ? binding.value : '') : field ? aiRuntime[field] : s[n.getAttribute('data-setting')];
        if (n.type === 'checkbox') { n.checked = v === true; continue; }
        const text = field === 'batch' ? String(batchClamp(v)) : field === 'antiMode' ? String(aiClampMode(v)) : aiStr(v);
        if (n.tagName === 'SELECT' && text && ![...n.options].some((o) => o.value === text)) { const o = el('option', '', n, text); o.value = text; }
        if (n.value !== text) {
          n.value = text;
          if (n.tagName === 'SELECT') n.dispatchEvent(new Event('change', { bubbles: false }));
        }
        // Sliders show their number and fill from the store, whatever set it.
        if (n.type === 'range') numControlShow(n);
      }
      const row = host.querySelector('[data-gc-batch-row]');
      if (row) row.title = gcBatchTitle();
    } finally { gcSyncing = false; }
  }
  // ── Qwen linkage: batch kinds, resolution per mode, the clamp ──
  function qwenEnabled() {
    try { return !!(window.K4QwenMode && typeof K4QwenMode.enabled === 'function' && K4QwenMode.enabled()); } catch (_) { return false; }
  }
  function qwenCardActive() { return qwenEnabled() && !gcWorkflowPreset(); }
  function aiBatchMax() {
    if (!qwenCardActive() || typeof K4QwenMode.batchCap !== 'function') return AI_BATCH_MAX;
    let cap = null;
    try { cap = K4QwenMode.batchCap(aiRuntime.size); } catch (_) { cap = null; }
    return cap === null || cap === undefined ? AI_BATCH_MAX : Math.min(AI_BATCH_MAX, Math.max(1, Math.trunc(aiNum(cap, AI_BATCH_MAX))));
  }
  function batchClamp(v) { return Math.min(aiBatchMax(), aiClampBatch(v)); }
  // A workflow preset counts as "workflow" even in the Qwen mode.
  function currentBatchKind() { return gcWorkflowPreset() ? 'workflow' : qwenEnabled() ? 'qwen' : 'banana'; }
  function batchKindMap() {
    if (!aiRuntime.batchByKind || typeof aiRuntime.batchByKind !== 'object' || Array.isArray(aiRuntime.batchByKind)) aiRuntime.batchByKind = {};
    return aiRuntime.batchByKind;
  }
  // The batch belongs to the kind it was set under, which may differ from the state right now
  // when a kind change has not been switched yet.
  function batchKindRecord() {
    const kind = aiStr(aiRuntime.batchKind) || currentBatchKind();
    batchKindMap()[kind] = aiClampBatch(aiRuntime.batch);
    aiRuntime.batchKind = kind;
  }
  // The caller computed the previous kind before the state changed; a workflow preset's own image
  // count wins over the batch stored for the new kind.
  function batchKindSwitch(previousKind, presetCount) {
    const map = batchKindMap();
    const prev = aiStr(previousKind) || aiStr(aiRuntime.batchKind);
    if (prev) map[prev] = aiClampBatch(aiRuntime.batch);
    const next = currentBatchKind();
    const count = aiPositive(presetCount);
    const stored = aiPositive(map[next]);
    const batch = count !== null ? aiClampBatch(count) : stored !== null ? aiClampBatch(stored) : aiClampBatch(aiRuntime.batch);
    aiRuntime.batch = batch;
    map[next] = batch;
    aiRuntime.batchKind = next;
    return batch;
  }
  // Each mode keeps its own resolution: back from the Qwen mode the card has its 4K again.
  function sizeKindSync() {
    const kind = qwenCardActive() ? 'qwen' : 'normal';
    const prev = aiStr(aiRuntime.sizeKind);
    if (prev === kind) return false;
    if (!aiRuntime.sizeByKind || typeof aiRuntime.sizeByKind !== 'object') aiRuntime.sizeByKind = {};
    if (prev) aiRuntime.sizeByKind[prev] = aiRuntime.size;
    aiRuntime.sizeKind = kind;
    const stored = aiStr(aiRuntime.sizeByKind[kind]);
    const next = stored || (kind === 'qwen' && prev ? '1K' : aiStr(aiRuntime.size));
    const changed = next !== aiRuntime.size;
    aiRuntime.size = next;
    return changed || !!prev;
  }
  let qwenWantedBatch = 0;
  let qwenQuotaOutSaid = false;
  function qwenLimitsKnown() { try { return !!(window.K4QwenMode && typeof K4QwenMode.limits === 'function' && K4QwenMode.limits()); } catch (_) { return false; } }
  function aiToast(text, level, ms) { if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast(text, level, ms); }
  // Runs on every render and re-sync, so the number shown is always the number sent.
  function qwenClampCard() {
    let changed = sizeKindSync();
    if (!qwenCardActive()) { if (changed) aiSaveTempCache(); return changed; }
    if (aiStr(aiRuntime.size).toUpperCase() === '4K') {
      aiRuntime.size = '2K';
      changed = true;
      aiAddLog('开源模型最高 2K：分辨率已从 4K 改成 2K', 'warn');
      aiToast('开源模型最高 2K：分辨率已从 4K 改成 2K', 'warn', 3600);
    }
    if (aiStr(aiRuntime.size).toUpperCase() === '2K' && qwenFacts().highTierOut) {
      aiRuntime.size = '1K';
      changed = true;
      if (!qwenQuotaOutSaid) {
        qwenQuotaOutSaid = true;
        aiAddLog('2K 额度用完了：开源模型分辨率已改成 1K（1K 不占额度）', 'warn');
        aiToast('2K 额度用完了：开源模型分辨率已改成 1K（1K 不占额度）', 'warn', 3600);
      }
    }
    const max = aiBatchMax();
    const batch = aiClampBatch(aiRuntime.batch);
    if (batch > max) {
      if (!qwenLimitsKnown()) qwenWantedBatch = Math.max(qwenWantedBatch, batch);
      aiRuntime.batch = max;
      changed = true;
    } else if (qwenWantedBatch && qwenLimitsKnown()) {
      const back = Math.min(qwenWantedBatch, max);
      qwenWantedBatch = 0;
      if (back > batch) { aiRuntime.batch = back; changed = true; }
    }
    if (changed) aiSaveTempCache();
    return changed;
  }
  // ── Qwen facts and texts: they explain, none of them changes a value or blocks a run ──
  const QWEN_HEAD = '开源模型模式开着：固定走 ComfyUI 工作流，分辨率只有 1K / 2K。剪影预设里关掉开源模型模式就换回原来的模型。';
  const QWEN_LOCAL_EXPLAIN = '你现在用的是开源模型（ComfyUI 工作流），设置成在你自己电脑上的 ComfyUI 算：不扣积分、不占额度，分辨率最高 2K。在剪影预设卡上关掉「开源模型」就换回原来的模型。';
  function qwenCall(name, ...args) {
    const q = window.K4QwenMode;
    if (!q || typeof q[name] !== 'function') return null;
    try { return q[name](...args); } catch (_) { return null; }
  }
  function qwenFacts() {
    const num = (v) => (v === null || v === undefined || v === '' || typeof v === 'boolean' || !Number.isFinite(Number(v)) ? null : Number(v));
    const raw = qwenCall('limits');
    const l = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : null;
    const q = window.K4QwenMode;
    const f = {
      local: qwenCall('source') === 'local',
      signedIn: aiSignedIn(),
      known: !!l,
      failure: aiStr(qwenCall('limitsFailure')),
      fallback: q && num(q.FALLBACK_BATCH) > 0 ? num(q.FALLBACK_BATCH) : 1,
      maxBatch: l && num(l.maxBatch) > 0 ? num(l.maxBatch) : null,
      concurrent: l && num(l.concurrent) > 0 ? num(l.concurrent) : null,
      highTierFrom: l && num(l.highTierFrom) > 0 ? num(l.highTierFrom) : 1025,
      highTierLeft: l && num(l.highTierLeft) !== null ? Math.max(0, num(l.highTierLeft)) : null,
      highTierQuota: l && num(l.highTierQuota) !== null && num(l.highTierQuota) >= 0 ? num(l.highTierQuota) : null,
      highTierUsed: l && num(l.highTierUsed) !== null ? Math.max(0, num(l.highTierUsed)) : null,
      highTierUnlimited: !!(l && l.highTierUnlimited),
      admin: !!(l && l.admin),
      student: !!(l && l.student),
    };
    f.ordinary = !f.admin && !f.student;
    f.cls = f.admin ? '管理员' : f.student ? '学员' : '普通账号';
    f.daily = !f.highTierUnlimited && f.highTierLeft !== null;
    f.highTierOut = !f.local && f.known && f.daily && f.highTierLeft <= 0;
    return f;
  }
  function qwenHighTierOut() { return qwenCardActive() && qwenFacts().highTierOut; }
  function qwenHighSize(size, facts) {
    const q = qwenCall('quality', size);
    const side = q && Number(q.value) > 0 ? Number(q.value) : AI_SIZE_SIDE[aiStr(size).toUpperCase()] || 1024;
    return side >= (facts || qwenFacts()).highTierFrom;
  }
  function qwenUsedText(f) {
    if (f.highTierQuota === null) return '';
    const used = f.highTierUsed !== null ? f.highTierUsed : f.highTierLeft !== null ? Math.max(0, f.highTierQuota - f.highTierLeft) : null;
    return used === null ? '' : '（' + used + '/' + f.highTierQuota + '）';
  }
  function qwenExplain() {
    const f = qwenFacts();
    if (f.local) return QWEN_LOCAL_EXPLAIN;
    const daily = f.highTierUnlimited ? '你的账号 2K 不限' : f.known && f.highTierQuota !== null ? f.cls + '每天 ' + f.highTierQuota + ' 张 2K' : '普通账号每天 1 张 2K、学员每天 10 张';
    return '你现在用的是开源模型（固定走 ComfyUI 工作流，在云端算），剪影预设也换成了开源模型那一套。分辨率最高 2K。'
      + daily + '，北京时间 0 点重新给；1K 不占这个额度' + (f.ordinary ? '（普通账号 1K 每分钟 1 张，学员不限速）' : '') + '。'
      + (f.highTierLeft !== null ? '今天 2K 还剩 ' + f.highTierLeft + ' 张。' : '')
      + (f.ordinary ? '想要更多 2K 额度、1K 不限速，可以升级成学员账号。' : '')
      + '在剪影预设卡上关掉「开源模型」就换回原来的模型。';
  }
  function qwenQuotaHtml() {
    if (!qwenCardActive()) return '';
    const f = qwenFacts();
    const F = f.fallback;
    if (f.local) return aiQuotaBlock('none', ['本机 ComfyUI · 不扣积分'], QWEN_HEAD + '现在设置成用你自己电脑上的 ComfyUI 算（设置 →「开源模型模式在哪算」能改成云端）。');
    if (!f.signedIn) return aiQuotaBlock('none', ['云端开源模型 · 需登录'], QWEN_HEAD + '云端开源模型要登录平台账号才能用；登录前张数先按普通账号的 ' + F + ' 张算，登录后按服务器给你账号的上限。');
    if (!f.known) {
      // The mode keeps a failed answer for a minute, so a repaint does not ask again.
      const q = window.K4QwenMode;
      if (q && typeof q.refreshLimits === 'function') { try { Promise.resolve(q.refreshLimits(false)).catch(() => {}); } catch (_) {} }
      if (f.failure) return aiQuotaBlock('unknown', ['额度没查到 · 先按 ' + F + ' 张'], QWEN_HEAD + '没查到你这个账号一次最多能出几张（' + f.failure + '）。张数先按普通账号的 ' + F + ' 张算；超了服务器会直接拒绝、不扣分。');
      return aiQuotaBlock('unknown', ['云端开源模型 · 正在查额度'], QWEN_HEAD + '正在向服务器查你这个账号一次最多能出几张；查到之前先按 ' + F + ' 张算。');
    }
    const title = QWEN_HEAD + '一次最多几张由服务器按账号给（' + f.cls + '：' + (f.maxBatch !== null ? f.maxBatch + ' 张' : '不限') + '），改软件也绕不过去。'
      + '同时跑 ' + (f.concurrent || 1) + ' 张；可以连着点生成，多出来的在本机排队（排队的不发给服务器、不扣分，取消就不发）。'
      + (f.daily ? '2K 每天有限额（北京时间 0 点重新给），今天还能出 ' + f.highTierLeft + ' 张 2K（1K 不占这个额度）。' : '');
    const high = qwenHighSize(aiRuntime.size, f);
    if (f.highTierOut && high) return aiQuotaBlock('known', ['2K 额度用完了 · 改用 1K'], title);
    return aiQuotaBlock('known', ['云端 · 一次最多 <b>' + aiBatchMax() + '</b> 张' + (high && f.daily ? ' · 2K 剩 <b>' + f.highTierLeft + '</b>' : '')], title);
  }
  function qwenBadgeHtml() {
    if (!qwenCardActive()) return '';
    const f = qwenFacts();
    const sub = f.local ? '本机 ComfyUI' : !f.signedIn ? '需登录' : f.highTierOut ? '今天 2K 用完 · 只能 1K' : f.daily ? '最高 2K · 今天 2K 剩 ' + f.highTierLeft : '最高 2K';
    return '<div class="gcf-qwen" data-qwen-state="' + (f.highTierOut ? 'out' : 'on') + '" title="' + escapeHtml(qwenExplain()) + '"><b>开源模型</b><span>' + escapeHtml(sub) + '</span></div>';
  }
  // Replaced only when its markup changed, so its tooltip stays open across refreshes.
  function refreshQwenBadge() {
    const html = qwenBadgeHtml();
    for (const n of document.querySelectorAll('[data-qwen-badge]')) {
      if (n._qwenBadge === html) continue;
      n._qwenBadge = html;
      n.innerHTML = html;
      n.hidden = !html;
    }
  }
  let qwenLockedHintAt = -Infinity;
  const QWEN_LOCKED_HINT_GAP_MS = 5000;
  function qwenSizeLockedHint() {
    if (!qwenCardActive()) return false;
    const f = qwenFacts();
    if (!f.highTierOut) return false;
    const now = Date.now();
    if (now - qwenLockedHintAt < QWEN_LOCKED_HINT_GAP_MS) return false;
    qwenLockedHintAt = now;
    const body = '今天的 2K 额度用完了' + (f.highTierQuota !== null ? '（每天 ' + f.highTierQuota + ' 张）' : '') + '，开源模型现在只能出 1K，北京时间 0 点重新给。'
      + (f.ordinary ? '学员账号每天 10 张 2K、1K 也不限速，想多用可以升级成学员。' : '')
      + '急着要 2K：在剪影预设卡上关掉「开源模型」，换回自己的模型（走自己的 Key / 积分）。';
    if (typeof UI !== 'undefined' && UI && typeof UI.notice === 'function') UI.notice({ title: '今天 2K 额度用完了', body, level: 'warn' });
    else aiToast(body, 'warn', 6000);
    return true;
  }
  // ── Resolution choices and the workflow resolution selector ──
  function aiSizeChoices() {
    if (qwenCardActive()) return ['1K', '2K'];
    const slot = aiModelSlot();
    if ((slot === 'aji' || slot === 'momo') && window.K4SupplierModels && typeof K4SupplierModels.find === 'function') {
      let m = null;
      try { m = K4SupplierModels.find(slot, aiRuntime.model); } catch (_) { m = null; }
      const list = m && Array.isArray(m.sizes) ? wiring.sizes().filter((s) => m.sizes.includes(s)) : [];
      if (list.length) return list;
    }
    return wiring.sizes().slice();
  }
  // [value, label, disabled]
  function aiSizeOptionRows() {
    const out = qwenHighTierOut() ? qwenFacts() : null;
    return aiSizeChoices().map((s) => (out && s === '2K' ? ['2K', '2K · 额度用完' + qwenUsedText(out), true] : [s, s, false]));
  }
  // A catalogue model without the current size takes its own default instead.
  function aiSnapSizeToModel() {
    if (qwenCardActive()) return false;
    const slot = aiModelSlot();
    if ((slot !== 'aji' && slot !== 'momo') || !window.K4SupplierModels || typeof K4SupplierModels.find !== 'function') return false;
    let m = null;
    try { m = K4SupplierModels.find(slot, aiRuntime.model); } catch (_) { m = null; }
    if (!m || !Array.isArray(m.sizes) || !m.sizes.length || m.sizes.includes(aiStr(aiRuntime.size).toUpperCase())) return false;
    aiRuntime.size = aiStr(m.default) || m.sizes[0];
    return true;
  }
  function workflowResolutionBinding() {
    const p = gcWorkflowPresetRecord();
    const W = window.K4Workflows;
    if (!p || !W || typeof W.normalizeConfig !== 'function') return null;
    let cfg = null;
    try { cfg = W.normalizeConfig(p.workflow || p.forgeWorkflow, p); } catch (_) { cfg = null; }
    const b = cfg && Array.isArray(cfg.parameterBindings) ? cfg.parameterBindings.find((x) => x && typeof x === 'object' && aiStr(x.key) === 'resolution' && aiStr(x.nodeId) && aiStr(x.input)) : null;
    if (!b) return null;
    const node = cfg.prompt && typeof cfg.prompt === 'object' ? cfg.prompt[aiStr(b.nodeId)] : null;
    const own = node && node.inputs && typeof node.inputs === 'object' ? node.inputs[aiStr(b.input)] : undefined;
    const params = aiRuntime.workflowParameters && typeof aiRuntime.workflowParameters === 'object' ? aiRuntime.workflowParameters : {};
    const stored = p.parameters && typeof p.parameters === 'object' ? p.parameters.resolution : undefined;
    let value = null;
    for (const v of [params.resolution, stored, b.default, Array.isArray(own) ? undefined : own]) { const n = aiPositive(v); if (n !== null) { value = n; break; } }
    const min = aiNum(b.min, 0);
    const max = b.max === undefined || b.max === null || b.max === '' || !Number.isFinite(Number(b.max)) ? Infinity : Number(b.max);
    return { min, max, value };
  }
  // [pixels, label], by pixels.
  function workflowSizeRows(binding) {
    const b = binding || workflowResolutionBinding();
    if (!b) return [];
    const rows = [[1024, '1K（1024px）'], [2048, '2K（2048px）']].filter(([px]) => px >= b.min && px <= b.max);
    if (b.value && b.value !== 1024 && b.value !== 2048) rows.push([b.value, b.value + 'px（预设原来的）']);
    return rows.sort((x, y) => x[0] - y[0]);
  }
  function workflowSizeChipText(binding) {
    const b = binding || workflowResolutionBinding();
    const v = b ? b.value : null;
    return v === 1024 ? '1K' : v === 2048 ? '2K' : v ? v + 'px' : '尺寸';
  }
  function workflowSizeChipTitle(binding) {
    const rows = workflowSizeRows(binding);
    return '分辨率：' + rows.map((r) => r[1]).join(' / ') + (rows.length > 1 ? '（点一下换下一档）' : '') + '。这条工作流预设按这个尺寸出图';
  }
  // The preset's own "resolution" parameter is the value: written through the preset interface.
  function workflowSizeApply(pixels) {
    const px = aiPositive(pixels);
    const ui = aiPresetUi();
    if (px === null || !workflowResolutionBinding() || !ui || typeof ui.setWorkflowParameters !== 'function') return false;
    let ok = false;
    try { ok = ui.setWorkflowParameters({ resolution: px }, { presetId: aiStr(aiRuntime.workflowPresetId) || undefined }) !== false; } catch (_) { ok = false; }
    if (!ok) return false;
    if (!aiRuntime.workflowParameters || typeof aiRuntime.workflowParameters !== 'object') aiRuntime.workflowParameters = {};
    aiRuntime.workflowParameters.resolution = px;
    aiSaveTempCache();
    aiRefreshInPlace();
    return true;
  }
  // ── Batch steps and the wheel over the batch ──
  // Without a refresh of the preset views: the count is already on the strip that stepped it.
  function aiMirrorBatchToWorkflow(batch) {
    const ui = aiPresetUi();
    if (!aiRuntime.workflowPresetId || !ui || typeof ui.setWorkflowParameters !== 'function') return;
    try { ui.setWorkflowParameters({ imageCount: batch, batch, count: batch }, { refresh: false }); } catch (_) {}
  }
  function batchStep(delta) {
    qwenWantedBatch = 0;
    const now = batchClamp(aiRuntime.batch);
    const next = Math.min(aiBatchMax(), Math.max(1, now + (delta > 0 ? 1 : -1)));
    if (next === now) return false;
    aiSetBatch(next);
    return true;
  }
  // The count set as the card's own controls set it (the wheel above, the tutorial's help): kept
  // in the card's range, mirrored to a workflow preset, saved and drawn.
  function aiSetBatch(n) {
    qwenWantedBatch = 0;
    const next = batchClamp(n);
    aiRuntime.batch = next;
    aiMirrorBatchToWorkflow(next);
    aiSaveTempCache();
    aiRefreshInPlace();
    return aiRuntime.batch === next;
  }
  // Registered at load, ahead of the card-flipping wheel handlers: over the batch control the
  // wheel steps the count and the card stays put; everywhere else it keeps flipping cards.
  const AI_BATCH_WHEEL_TARGET = '[data-batch-chip], .gcf-face input[type=range][data-ai-field="batch"]';
  const aiBatchWheel = { sum: 0, target: null };
  // ── Quick-parameter strip: batch, anti-truncation and size on the preset and prompt cards ──
  const QP_ANTI_LABELS = Object.freeze(['抗关', 'R17', 'R17+']);
  const QP_ANTI_TIP = '抗截断：关 / R17 / R17+（点一下换下一档）。图被服务商截断时用来还原。';
  function qpSizeState() {
    if (gcWorkflowPreset()) {
      const b = workflowResolutionBinding();
      if (!b) return { hidden: true, text: '', title: '', rows: [] };
      return { hidden: false, text: workflowSizeChipText(b), title: workflowSizeChipTitle(b), rows: workflowSizeRows(b).map((r) => [r[0], false]), current: b.value, workflow: true };
    }
    const rows = aiSizeOptionRows();
    const out = qwenHighTierOut() ? qwenFacts() : null;
    const title = '分辨率：' + aiSizeChoices().join(' / ') + '（点一下换下一档）' + (qwenCardActive() ? '。开源模型最高 2K' : '')
      + (out ? '。2K 额度用完了' + qwenUsedText(out) + '，现在只能 1K' : '');
    return { hidden: false, text: aiStr(aiRuntime.size) || '尺寸', title, rows: rows.map((r) => [r[0], r[2]]), current: aiStr(aiRuntime.size), workflow: false };
  }
  function quickParamsHtml() {
    const batch = batchClamp(aiRuntime.batch);
    const size = qpSizeState();
    return '<span class="qp" data-quick-params>'
      + '<span class="qp-chip qp-batch" data-batch-chip role="spinbutton" tabindex="0" aria-label="张数" aria-valuemin="1" aria-valuemax="' + aiBatchMax() + '" aria-valuenow="' + batch + '" title="' + escapeHtml(gcBatchTitle()) + '">'
      + '<b class="qp-num" data-qp-batch-num>' + batch + '</b>张</span>'
      + '<button type="button" class="qp-chip qp-anti" data-qp-anti title="' + escapeHtml(QP_ANTI_TIP) + '">' + QP_ANTI_LABELS[aiClampMode(aiRuntime.antiMode)] + '</button>'
      + '<button type="button" class="qp-chip qp-size" data-qp-size title="' + escapeHtml(size.title) + '"' + (size.hidden ? ' hidden' : '') + '>' + escapeHtml(size.text) + '</button>'
      + '</span>';
  }
  function qpCycleSize() {
    const st = qpSizeState();
    const open = st.rows.filter((r) => !r[1]).map((r) => r[0]);
    if (st.hidden) return false;
    if (open.length <= 1) { qwenSizeLockedHint(); return false; }
    const at = open.findIndex((v) => String(v) === String(st.current));
    const next = open[(at + 1) % open.length];
    if (st.workflow) return workflowSizeApply(next);
    aiRuntime.size = String(next);
    aiSaveTempCache();
    aiRefreshInPlace();
    return true;
  }
  function bindQuickParams(root) {
    if (!root || typeof root.querySelectorAll !== 'function') return;
    const strips = root.matches && root.matches('[data-quick-params]') ? [root] : Array.from(root.querySelectorAll('[data-quick-params]'));
    for (const strip of strips) {
      if (strip._qpBound) continue;
      strip._qpBound = true;
      // The chips are the strip's: a press or click never opens or drags the card below.
      for (const type of ['pointerdown', 'mousedown']) strip.addEventListener(type, (e) => e.stopPropagation());
      strip.addEventListener('click', (e) => {
        e.preventDefault();
        e.stopPropagation();
        const t = e.target && e.target.closest ? e.target : null;
        if (!t) return;
        if (t.closest('[data-qp-anti]')) {
          aiRuntime.antiMode = (aiClampMode(aiRuntime.antiMode) + 1) % 3;
          aiSaveTempCache();
          aiRefreshInPlace();
        } else if (t.closest('[data-qp-size]')) qpCycleSize();
      });
      strip.addEventListener('keydown', (e) => {
        if (!e.target || !e.target.closest || !e.target.closest('[data-batch-chip]')) return;
        const d = e.key === 'ArrowUp' || e.key === 'ArrowRight' ? 1 : e.key === 'ArrowDown' || e.key === 'ArrowLeft' ? -1 : 0;
        if (!d) return;
        e.preventDefault();
        e.stopPropagation();
        batchStep(d);
      });
    }
    syncQuickParams();
  }
  function syncQuickParams() {
    qwenClampCard();
    const strips = document.querySelectorAll('[data-quick-params]');
    if (!strips.length) return;
    const batch = batchClamp(aiRuntime.batch);
    const max = aiBatchMax();
    const title = gcBatchTitle();
    const anti = QP_ANTI_LABELS[aiClampMode(aiRuntime.antiMode)];
    const size = qpSizeState();
    for (const strip of strips) {
      const chip = strip.querySelector('[data-batch-chip]');
      if (chip) {
        chip.title = title;
        chip.setAttribute('aria-valuemax', String(max));
        chip.setAttribute('aria-valuenow', String(batch));
        const num = chip.querySelector('[data-qp-batch-num]');
        const prev = Number(strip._qpBatch);
        if (num) rollNumber(num, String(batch), Number.isFinite(prev) ? batch - prev : 1);
        strip._qpBatch = batch;
      }
      const a = strip.querySelector('[data-qp-anti]');
      if (a && a.textContent !== anti) a.textContent = anti;
      const s = strip.querySelector('[data-qp-size]');
      if (s) {
        s.hidden = size.hidden;
        if (s.textContent !== size.text) s.textContent = size.text;
        s.title = size.title;
      }
    }
  }
  // The previous batch kind follows from the new state: a workflow preset keeps its own, else the
  // mode just left.
  let qwenOnNoticeTimer = 0;
  // ── Form controls: the slider, the switch and rolling digits ──
  // No native number input anywhere: its arrows are not wanted and a wheel over it would change
  // the value. A range slider shows its number and a fill instead.
  function numControlFill(value, min, max) {
    const lo = aiNum(min, 0);
    const hi = aiNum(max, lo);
    const n = value === undefined || value === null || value === '' || typeof value === 'boolean' || !Number.isFinite(Number(value)) ? lo : Number(value);
    const v = hi > lo ? Math.min(hi, Math.max(lo, n)) : lo;
    return { value: v, fill: (hi > lo ? ((v - lo) / (hi - lo)) * 100 : 100).toFixed(1) + '%' };
  }
  function numControlText(value, step) {
    const n = Number(value);
    if (!Number.isFinite(n)) return '';
    const s = String(step === undefined || step === null || step === '' ? 1 : step);
    return n.toFixed(s.includes('.') ? s.split('.')[1].length : 0);
  }
  function numControl(options) {
    const o = options && typeof options === 'object' ? options : {};
    const min = aiNum(o.min, 0);
    const max = aiNum(o.max, 100);
    const step = aiPositive(o.step) || 1;
    const { value, fill } = numControlFill(o.value, min, max);
    const name = aiStr(o.name);
    return '<div class="nsl' + (o.cls ? ' ' + escapeHtml(o.cls) : '') + '" data-nsl style="--fill:' + fill + '">'
      + '<div class="nsl-head">' + (name ? '<span class="nsl-name">' + escapeHtml(name) + '</span>' : '')
      + '<span class="nsl-val"><b class="nsl-num" data-nsl-num>' + escapeHtml(numControlText(value, step)) + '</b>' + escapeHtml(aiStr(o.suffix)) + '</span></div>'
      + '<div class="nsl-bar"><span class="nsl-track" aria-hidden="true"><span class="nsl-thumb"></span></span>'
      + '<input type="range" ' + aiStr(o.attr) + ' min="' + min + '" max="' + max + '" step="' + step + '" value="' + value + '"' + (name ? ' aria-label="' + escapeHtml(name) + '"' : '') + '></div></div>';
  }
  function switchControl(label, attributes, checked, tooltip) {
    return '<label class="tgl"' + (tooltip ? ' title="' + escapeHtml(tooltip) + '"' : '') + '><span class="tgl-name">' + escapeHtml(aiStr(label)) + '</span>'
      + '<input type="checkbox" class="tgl-input" ' + aiStr(attributes) + (checked ? ' checked' : '') + '><span class="tgl-track" aria-hidden="true"></span></label>';
  }
  // Only the characters that changed move (110 ms, in the style sheet); a new value restarts the
  // movement (no queue), so a fast drag reads as one continuous roll.
  function rollNumber(box, text, direction) {
    if (!box) return;
    const next = aiStr(text);
    // Text written into the box by anyone else counts as plain text again.
    const slotted = typeof box._rollText === 'string' && box.textContent === box._rollText && box.children.length === Array.from(box._rollText).length;
    const prev = slotted ? box._rollText : box.textContent;
    if (prev === next) return;
    const was = Array.from(prev);
    const now = Array.from(next);
    box._rollText = next;
    const build = (chars) => { box.textContent = ''; for (const ch of chars) el('span', 'rn-slot', box, ch); };
    if (was.length !== now.length) { build(now); return; }
    if (!slotted) build(was);
    const slots = Array.from(box.children);
    const grow = !(Number(direction) < 0);
    now.forEach((ch, i) => {
      if (was[i] === ch || !slots[i]) return;
      const slot = slots[i];
      slot.textContent = '';
      // The leaving character is drawn from an attribute, so the box's text is always the value.
      const old = el('span', 'rn-old', slot);
      old.setAttribute('data-ch', was[i]);
      old.setAttribute('aria-hidden', 'true');
      el('span', 'rn-new', slot, ch);
      slot.classList.remove('rn-grow', 'rn-shrink');
      void slot.offsetWidth;
      slot.classList.add(grow ? 'rn-grow' : 'rn-shrink');
    });
  }
  function numControlShow(input) {
    const box = input && input.closest ? input.closest('[data-nsl]') : null;
    if (!box) return;
    const v = Number(input.value);
    box.style.setProperty('--fill', numControlFill(v, input.min, input.max).fill);
    const prev = input._nslPrev;
    input._nslPrev = v;
    const num = box.querySelector('[data-nsl-num]');
    if (num) rollNumber(num, numControlText(v, input.step || 1), prev === undefined ? 1 : v - prev);
  }
  // Delegated on the container, so controls drawn into it later need no binding of their own.
  function bindNumControls(root) {
    if (!root || typeof root.addEventListener !== 'function' || root._k4NumBound) return;
    root._k4NumBound = true;
    root.addEventListener('input', (e) => {
      const t = e.target;
      if (t && t.type === 'range' && t.closest && t.closest('[data-nsl]')) numControlShow(t);
    });
  }

  // Listeners and watchers, attached where the main script used to attach them.
  let installed = false;
  function install() {
    if (installed) return;
    installed = true;
    for (const ev of ['lumivander:aji-prices-updated', 'lumivander:provider-balance']) window.addEventListener(ev, () => { refreshModelQuota(); });
    window.addEventListener('lumivander:storage-context', gcPointsInvalidate);
    (function gcPointsFollowService() {
      const be = aiBackend();
      if (be && typeof be.onChange === 'function') be.onChange(() => { gcPointsInvalidate(); });
    })();
    for (const type of ['pointerup', 'pointercancel']) window.addEventListener(type, () => { gcSliderDrag = false; }, true);
    window.addEventListener('lumivander:settings-changed', () => { if (wiring.ready()) syncGenerationCompute(); });
    window.addEventListener('wheel', (e) => {
      let blocked = false;
      try { blocked = aiOverlayOpen() || (typeof kitPopupLockOn === 'function' && kitPopupLockOn()); } catch (_) { blocked = false; }
      const top = !blocked && typeof document.elementFromPoint === 'function' ? document.elementFromPoint(e.clientX, e.clientY) : null;
      const hit = top && top.closest ? top.closest(AI_BATCH_WHEEL_TARGET) : null;
      const target = hit || (!blocked && e.target && e.target.closest ? e.target.closest(AI_BATCH_WHEEL_TARGET) : null);
      if (blocked || !target) { aiBatchWheel.sum = 0; aiBatchWheel.target = null; return; }
      e.preventDefault();
      e.stopImmediatePropagation();
      if (aiBatchWheel.target !== target) { aiBatchWheel.sum = 0; aiBatchWheel.target = target; }
      const dy = Number(e.deltaY) || 0;
      if (Math.abs(dy) >= 50) { aiBatchWheel.sum = 0; batchStep(dy < 0 ? 1 : -1); return; }
      // Touch pads send many small deltas: one step per 100 of them.
      aiBatchWheel.sum += dy;
      if (Math.abs(aiBatchWheel.sum) >= 100) { const d = aiBatchWheel.sum; aiBatchWheel.sum = 0; batchStep(d < 0 ? 1 : -1); }
    }, { capture: true, passive: false });
    window.addEventListener('lumivander:qwen-mode', (e) => {
      const on = e && e.detail && typeof e.detail.enabled === 'boolean' ? e.detail.enabled : qwenEnabled();
      batchKindSwitch(gcWorkflowPreset() ? 'workflow' : on ? 'banana' : 'qwen', null);
      aiSaveTempCache();
      if (!wiring.ready()) return;
      aiRefreshInPlace();
      // Said after the card has settled into the mode; a quick off and on again says it once.
      clearTimeout(qwenOnNoticeTimer);
      if (on) qwenOnNoticeTimer = setTimeout(() => {
        if (!qwenEnabled() || typeof UI === 'undefined' || !UI || typeof UI.notice !== 'function') return;
        UI.notice({ title: '已切到开源模型', body: qwenExplain() });
      }, 300);
    });
    window.addEventListener('lumivander:qwen-limits', () => { if (wiring.ready()) aiRefreshInPlace(); });
  }

  root.K4GenerationFace = Object.freeze({
    configure, install, sanitizePrompt, renderGenerationCardFields, qwenCardActive, aiBatchMax, currentBatchKind, batchKindRecord, batchKindSwitch, numControl, switchControl, bindNumControls, modelQuotaHtml, refreshModelQuota, syncGenerationCompute, syncGenerationCardFields, qwenHighTierOut, qwenExplain, aiSnapSizeToModel, batchStep, aiSetBatch, syncQuickParams, rollNumber, quickParamsHtml, bindQuickParams, COLOR_MODE_TIP, gcPoints,
  });
})(window);
