// ui-main/20-presets-wheel-refs — the composition root: every feature module receives the
// services of the main script through one configure call. An optional module is wired
// through wireModule (only when its global exists, so a missing one only turns its feature
// off); a module the page cannot run without is configured directly, so that its absence
// stops the main script and the boot watchdog reports it. Each module's owner adds its row
// here, in the order of the wiring table, together with the module's script in ui.html.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const wiredModules = [];

// Runs one guarded configure call. A module that throws while configuring loses its
// feature, never the boot.
function wireModule(name, services, after) {
  const mod = window[name];
  if (!mod || typeof mod.configure !== 'function') return false;
  try {
    mod.configure(typeof services === 'function' ? services() : services);
    if (typeof after === 'function') after(mod);
    wiredModules.push(name);
    return true;
  } catch (e) {
    console.warn('[接线] ' + name + ' 没接上：' + (e && e.message ? e.message : e));
    return false;
  }
}

// Services several modules receive, with one meaning everywhere.
const hostServices = {
  // confirm(title, body) or confirm({title, body, confirm, cancel, danger}) → true or false.
  confirm(titleOrRequest, body) {
    const req = titleOrRequest && typeof titleOrRequest === 'object' ? titleOrRequest : { title: titleOrRequest, body };
    return new Promise((resolve) => {
      const handle = UI.dialog({
        title: req.title, body: req.body, detail: req.detail, confirm: req.confirm || '确认', cancel: req.cancel || '取消', danger: req.danger,
        onConfirm: () => resolve(true), onCancel: () => resolve(false),
      });
      if (!handle) resolve(false);
    });
  },
  toast(text, level, ms) { return UI.toast(text, level || 'info', ms); },
  // report(code) → a reporter of errors under that module's own code.
  reporter(code) {
    return (error, extra) => (window.ERR ? ERR.report((error && error.code) || code, Object.assign({ message: error && error.message ? error.message : String(error == null ? '' : error) }, extra || {})) : null);
  },
  openExternal(url) { return window.uiwin ? uiwin.openExternalUrl(url) : Promise.resolve(false); },
};

// The setup window opens by itself only for a real start, never in automated tests or
// inside the tutorial.
const setupAutoOpen = !UI_TEST && !IN_TUTORIAL;

// Reports a failure of the card pages or of the layout under the one layout code.
function reportLayoutFailure(e) {
  const message = e && e.message ? e.message : String(e);
  if (window.ERR) ERR.report('LAYOUT_FAILED', { message });
  else console.error('[布局] ' + message);
}

// The background manager paints from memory at once and then loads the stored images; an
// account switch has already staled its work in flight (its own listener runs first, having
// loaded earlier), so the page only rebinds it to the new account's store.
if (window.BG && typeof BG.applyAll === 'function') {
  Promise.resolve(BG.applyAll()).catch((e) => console.warn('[背景] 载入失败：' + (e && e.message ? e.message : e)));
  window.addEventListener('lumivander:storage-context', () => {
    if (typeof BG.rebindStorage === 'function') Promise.resolve(BG.rebindStorage()).catch((e) => console.warn('[背景] 换账号后重载失败：' + (e && e.message ? e.message : e)));
  });
}

// The cache settings panel of the settings card's storage page. A move is refused while any
// task may still write into the cache; every change makes the records views reload.
function mountCache(element) {
  if (!window.K4CacheSettings || !window.uiwin || !uiwin.cache) return null;
  return K4CacheSettings.mount(element, {
    cache: uiwin.cache,
    canMigrate: () => taskList.every((t) => aiTaskIsTerminal(t)),
    afterChanged: () => broadcastRecordsChanged(),
    confirm: (message) => new Promise((resolve) => {
      const handle = UI.dialog({ title: '请确认', body: message, confirm: '继续', cancel: '取消', onConfirm: () => resolve(true), onCancel: () => resolve(false) });
      if (!handle) resolve(false);
    }),
  });
}

// Account services: the backup receives the settings host; telemetry reads the safe snapshot
// (its own filter drops names and keys again before anything leaves).
wireModule('K4CloudBackup', () => Object.assign(cloudBackupHost(), { confirm: (d) => hostServices.confirm({ title: d.title, body: d.message, confirm: d.confirm }), toast: (text, ms) => hostServices.toast(text, 'warn', ms) }));
wireModule('K4Telemetry', () => ({ settings: () => safeSettingsSnapshot() }));
wireModule('K4Community', () => ({
  navigate: (section) => Promise.resolve(navigateCard('community', 0, { section })).catch(() => {}),
  login: () => Promise.resolve(navigateCard('settings', 0, { section: 'account' })).catch(() => {}),
  openWeb: () => K4CardArchitecture.openCommunity(),
  report: (e) => reportLayoutFailure(e),
}));
wireModule('K4NetworkDoctor', () => ({ settings: () => ({ backendUrl: settingsText(settingsRuntime.backendUrl), comfyUrl: settingsText(settingsRuntime.comfyUrl) }) }));

// The card pages cannot render without the card architecture: configured directly, so a
// missing module stops the script and the boot watchdog says so.
K4CardArchitecture.configure({
  mountCache: (element) => mountCache(element),
  navigate: (card, zone, options) => navigateCard(card, zone, options),
  routeOptions: () => cardRouteOptions,
  // The debug card's log page builds the list; the link client fills it.
  bindLogs: (body) => { if (typeof linkBindLogs === 'function') linkBindLogs(body); },
  mountProjectRecords: (body) => mountProjectRecords(body),
  refreshLogs: (body, kind) => { if (typeof refreshLogDetailInPlace === 'function') refreshLogDetailInPlace(Number(kind) === 1 ? 1 : 0); },
  error: reportLayoutFailure,
  // The settings card's sources and binder (one copy of each control, bound once).
  settingsMarkup: (page) => legacySettingsMarkup(page),
  legacySettingsMarkup: (page) => legacySettingsMarkup(page),
  generationMarkup: () => generationMarkup(),
  returnSettingsMarkup: () => returnSettingsMarkup(),
  alignSettingsMarkup: () => (typeof alignSettingsMarkup === 'function' ? alignSettingsMarkup() : ''),
  alignSettingsBind: (root) => (typeof alignSettingsBind === 'function' ? alignSettingsBind(root) : undefined),
  bindSettings: (root) => bindSettingsDetail(root),
  bindSettingsDetail: (root) => bindSettingsDetail(root),
  resetSettings: () => settingsResetDefaults(),
  debugMarkup: () => debugMarkup(),
  aboutSection: (el) => (typeof settingsAboutMount === 'function' ? settingsAboutMount(el) : undefined),
});

// The layout manager rearranges the cards through the core state's card functions; the
// settings card stays visible because it holds the way back to the manager.
wireModule('K4LayoutManager', () => ({
  applyCards: applyLayoutCards,
  active: layoutActiveId,
  recoveryCard: 'settings',
  navigateToLayout: () => (window.K4CardRoutes ? K4CardRoutes.open('settings', 2, { section: 'layout' }) : null),
  appearance: layoutAppearance,
  applyAppearance: layoutApplyAppearance,
  error: reportLayoutFailure,
}));

// ── The preset list's wheel ───────────────────────────────────────────────────────
// Pushing past the end of the list flips the main card only with enough force (the kit's
// push gate, shared with the records card); a glowing edge shows the collected force. The
// listener is on the window in the capture phase and tests by geometry, so it keeps working
// when the browser latched the gesture to an element a card switch has hidden.
const pzGate = K4HoverIntent.createPushGate();
const pzGlow = { shown: 0, frame: 0, probed: false };
const PZ_EDGE_MAX = 30;
// The two preset zones are shown by their display (the zone kind switch), never by the
// "show" class of the other zones.
function pzZoneShown(zone) { return !!zone && zone.style.display !== 'none' && zone.getClientRects().length > 0; }
function pzZoneEl() { return document.getElementById(presetZoneKind === 'prompt' ? 'promptZone' : 'presetZone'); }
function pzScrollTarget(zone) {
  if (!zone) return null;
  return presetZoneKind === 'prompt' ? zone.querySelector('.qz-scroll') : zone.querySelector('.pz-list');
}
function pzEdges(zone) {
  if (!zone) return null;
  let top = zone.querySelector(':scope > .pz-edge.top');
  let bottom = zone.querySelector(':scope > .pz-edge.bottom');
  if (!top) { top = document.createElement('div'); top.className = 'pz-edge top'; zone.appendChild(top); }
  if (!bottom) { bottom = document.createElement('div'); bottom.className = 'pz-edge bottom'; zone.appendChild(bottom); }
  return { top, bottom };
}
function pzDropLog(reason) {
  if (pzGlow.shown < 0.25) return;
  const line = '[预设] ⚠ 攒到 ' + Math.round(pzGlow.shown * 100) + '% 被清掉，原因=' + reason;
  console.info(line);
  try { debugLine(line); } catch (_) {}
}
function pzPushGate(direction, amount) {
  const now = performance.now();
  const need = kitPushNeed();
  const g = pzGate.state;
  const dir = direction < 0 ? -1 : 1;
  if (pzGate.frozen(now)) pzDropLog('翻页后的冻结期');
  else if (g.dir && g.dir !== dir) pzDropLog('反向滚动');
  const pass = pzGate.push(dir, amount, now, need);
  pzKick();
  return pass;
}
function pzPaint() {
  pzGlow.frame = 0;
  const edges = pzEdges(document.getElementById('presetZone'));
  const edges2 = pzEdges(document.getElementById('promptZone'));
  const all = [edges, edges2].filter(Boolean);
  if (!all.length) return;
  const g = pzGate.state;
  const now = performance.now();
  const paint = (node, h, op, br) => { node.style.height = h + 'px'; node.style.opacity = String(op); node.style.filter = 'brightness(' + br + ')'; };
  const side = (e, d) => (d > 0 ? e.bottom : e.top);
  const other = (e, d) => (d > 0 ? e.top : e.bottom);
  const flashFor = now - g.flashAt;
  if (flashFor >= 0 && flashFor < 200) {
    const o = 1 - Math.pow(1 - flashFor / 200, 2);
    for (const e of all) { paint(side(e, g.flashDir), PZ_EDGE_MAX * (1 + 0.9 * o), 1 - o, 1 - o); paint(other(e, g.flashDir), 0, 0, 0); }
    pzGlow.frame = requestAnimationFrame(pzPaint);
    return;
  }
  if (flashFor >= 200 && flashFor < 400 && pzGlow.shown > 0 && pzGate.progress(now, kitPushNeed()) === 0) pzGlow.shown = 0;
  const target = pzGate.progress(now, kitPushNeed());
  pzGlow.shown += (target - pzGlow.shown) * 0.28;
  if (target === 0 && pzGlow.shown < 0.004) {
    pzGlow.shown = 0;
    for (const e of all) { paint(e.top, 0, 0, 0); paint(e.bottom, 0, 0, 0); }
    return;
  }
  const k = Math.pow(pzGlow.shown, 1.3);
  const d = g.dir || 1;
  for (const e of all) { paint(side(e, d), k * PZ_EDGE_MAX, 0.2 + 0.8 * k, Math.pow(pzGlow.shown, 3)); paint(other(e, d), 0, 0, 0); }
  pzGlow.frame = requestAnimationFrame(pzPaint);
}
function pzKick() { if (!pzGlow.frame) pzGlow.frame = requestAnimationFrame(pzPaint); }
function pzCanScroll(node, dir) {
  if (!node) return false;
  const max = node.scrollHeight - node.clientHeight;
  if (max <= 1) return false;
  return dir > 0 ? node.scrollTop < max - 1 : node.scrollTop > 1;
}
// The main wheel router honours this freeze too, so the momentum of a push that flipped the
// card never flips the next one from the router. It is the window's, where other parts set it
// too (a binding of this script would hide theirs).
window.cardSwitchFrozenUntil = 0;
function presetWheel(e) {
  if (kitCardWheelBlocked(e)) return;
  if (pzGate.frozen(performance.now())) {
    kitConsumeWheel(e);
    pzPushGate(e.deltaY > 0 ? 1 : -1, e.deltaY);
    window.cardSwitchFrozenUntil = pzGate.state.frozenUntil;
    return;
  }
  if (!isPresetCard() || !kitShown(zonesEl)) return;
  const zone = pzZoneEl();
  if (!pzZoneShown(zone) || !hitRect(e.clientX, e.clientY, zone)) return;
  kitConsumeWheel(e);
  const target = pzScrollTarget(zone);
  const amount = K4HoverIntent.normalizeDelta(e.deltaY, e.deltaMode, target ? target.clientHeight : 0);
  const dir = amount > 0 ? 1 : -1;
  if (!pzGlow.probed) {
    pzGlow.probed = true;
    const h = target ? target.clientHeight : 0, H = target ? target.scrollHeight : 0;
    const line = '[预设] 滚轮探针 deltaMode=' + e.deltaMode + ' deltaY=' + e.deltaY + ' 归一化=' + amount + ' | 列表可视=' + h + 'px 内容=' + H + 'px scrollTop=' + (target ? Math.round(target.scrollTop) : 0) + ' → ' + (H <= h + 1 ? '⚠ 不该能滚' : '该能滚');
    console.info(line);
    try { debugLine(line); } catch (_) {}
  }
  if (presetZoneKind === 'prompt' && target) {
    // A long text area under the pointer scrolls before the card does.
    for (let n = document.elementFromPoint(e.clientX, e.clientY); n && n !== target && zone.contains(n); n = n.parentElement) {
      const ov = getComputedStyle(n).overflowY;
      if ((ov === 'auto' || ov === 'scroll') && pzCanScroll(n, dir)) { n.scrollTop += amount; return; }
    }
  }
  if (pzCanScroll(target, dir)) { target.scrollTop += amount; return; }
  if (pzPushGate(dir, amount)) { window.cardSwitchFrozenUntil = pzGate.state.frozenUntil; switchMainCard(dir, '攒光达标'); }
}
window.addEventListener('wheel', presetWheel, { capture: true, passive: false });

// ── The host of the preset card ───────────────────────────────────────────────────
function presetOnPromptChange(text, presetTitle) {
  aiRuntime.prompt = typeof text === 'string' ? text : '';
  if (presetTitle) aiRuntime.presetTitle = presetTitle;
  aiSaveTempCache();
  const field = document.querySelector('[data-ai-field="prompt"]');
  if (field && field !== document.activeElement) field.value = aiRuntime.prompt;
}
// Every parameter edit comes through here too: only selecting or leaving a preset switches the
// image-count kind, so a count just stepped on the strip is not taken back by the preset's own.
function presetOnWorkflowParametersChange(values, presetId) {
  const kindBefore = typeof currentBatchKind === 'function' ? currentBatchKind() : '';
  const presetBefore = String(aiRuntime.workflowPresetId || '');
  aiRuntime.workflowParameters = JSON.parse(JSON.stringify(values || {}));
  aiRuntime.workflowPresetId = presetId || null;
  const p = presetId && window.PRESETS ? PRESETS.presetById(presetId) : null;
  const n = p ? Number(p.imageCount || p.batch) : NaN;
  const count = Number.isFinite(n) && n > 0 ? n : null;
  if (typeof batchKindSwitch === 'function') {
    if (kindBefore !== currentBatchKind() || presetBefore !== String(presetId || '')) batchKindSwitch(kindBefore, count);
  } else if (count !== null && typeof aiClampBatch === 'function') aiRuntime.batch = aiClampBatch(count);
  aiSaveTempCache();
  if (typeof aiRefreshInPlace === 'function') { try { aiRefreshInPlace(); } catch (_) {} }
}
function presetOnRun(text) {
  const ui = window.PRESETUI;
  try {
    if (ui && typeof ui.getToolPreset === 'function' && ui.getToolPreset()) { runNow(null); return; }
    const t = String(text == null ? '' : text).trim();
    const wf = ui && ui.prompt && ui.prompt.workflowPresetId;
    if (!t && !wf) { UI.toast('提示词是空的，先写点东西或挑个预设', 'warn'); return; }
    aiRuntime.prompt = t;
    aiSaveTempCache();
    if (typeof generationRunNow !== 'function') { UI.toast('生成链路还没接上（generationRunNow 不可用）', 'warn'); return; }
    // No form root: the L3 prompt box is not a generation form.
    generationRunNow(null);
  } catch (e) {
    if (window.ERR) ERR.report('PRESET_START_FAILED', { message: e && e.message ? e.message : String(e), stack: e && e.stack ? String(e.stack) : '' });
  }
}
const presetHost = {
  cardEl: document.querySelector('.block-card[data-card="presets"]'),
  zoneEl: document.getElementById('presetZone'),
  // While a tool strip holds the detail body the prompt views have none: a redraw there
  // would wipe the open tool.
  detailBody: () => { const b = dzBodyEl(); return b && b.hasAttribute('data-tool-workbench') ? null : b; },
  promptZoneBody: () => document.querySelector('#promptZone .qz-body'),
  detailName: () => document.querySelector('#detail .dc-name'),
  slideDetail: (write, dir, animate) => specialDetailFill(write, animate !== false, dir),
  refreshDetailBackground: () => { try { updateDetailBg(); } catch (_) {} },
  openZone: () => openPresetZone('list'),
  closeZone: () => closeZones(),
  closeDetail: () => { if (typeof dzCloseAndEmptyDetail === 'function') dzCloseAndEmptyDetail(); },
  openDetail: (withGlow) => { openDetail(withGlow); if (typeof detailUsed !== 'undefined') detailUsed = true; },
  toast: (text, level) => UI.toast(text, level || 'info'),
  confirm: hostServices.confirm,
  dialog: (request) => UI.dialog(request),
  onPromptChange: presetOnPromptChange,
  getWorkflowSource: () => (aiSettings() || {}).workflowSource,
  onWorkflowParametersChange: presetOnWorkflowParametersChange,
  onRun: presetOnRun,
};

// Pre-actions run through the Photoshop link queue; the action's own outcome settles the
// promise, and a failure keeps the plug-in's code.
function presetLinkRun(action, params) {
  return new Promise((resolve, reject) => {
    let done = false;
    const fail = (result) => {
      if (done) return;
      done = true;
      const err = result && result.error;
      const e = new Error((err && err.message) || (typeof err === 'string' ? err : '') || 'Photoshop 没有确认前置动作');
      e.code = (err && err.code) || 'PREACTION_PS_FAILED';
      reject(e);
    };
    linkQueue(action, params, {
      quiet: true,
      after: (data) => { if (!done) { done = true; resolve({ success: true, data }); } },
      afterError: fail,
    }).then((reply) => { if (!reply || reply.ok !== true) fail({ error: reply && reply.error }); }, (e) => fail({ error: { message: linkErrText(e) } }));
  });
}
wireModule('K4PresetPreActions', () => ({
  run: presetLinkRun,
  getDocument: () => presetLinkRun('ps.doc.info', {}).then((r) => r.data),
  onSaved: () => { if (window.PRESETUI && typeof PRESETUI.refreshListOnly === 'function') PRESETUI.refreshListOnly(); },
}));
wireModule('K4PresetReferences', () => () => {
  if (typeof aiRefreshInPlace === 'function') { try { aiRefreshInPlace(); } catch (_) {} }
  if (window.K4ReferenceCard && typeof K4ReferenceCard.refresh === 'function') { try { K4ReferenceCard.refresh(); } catch (_) {} }
});
if (window.K4ReferenceGate) {
  K4ReferenceGate.setContext(() => {
    const ui = window.PRESETUI;
    const wf = ui && ui.prompt && ui.prompt.workflowPresetId;
    return {
      protocol: aiRuntime.protocol, model: aiRuntime.model, modelName: aiRuntime.modelName || aiRuntime.model,
      workflow: wf ? String((aiSettings() || {}).workflowSource || 'local') : '', hasMain: true,
    };
  });
}

// The reference card stands in the error stack even without the preset card; the capture
// and the large view belong to the generation part and are asked for when they exist.
wireModule('K4ReferenceCard', () => ({
  captureSelection: (guard) => (typeof referenceCaptureSelection === 'function' ? referenceCaptureSelection(guard) : Promise.reject(Object.assign(new Error('抓选区还没接上'), { code: 'PRESET_REFERENCE_FAILED' }))),
  viewImage: (kind, index, anchor, geometry) => {
    if (typeof referenceOpenView !== 'function') return null;
    return Promise.resolve().then(() => referenceOpenView(kind, index, anchor, geometry)).catch((e) => { if (window.K4PresetReferences) K4PresetReferences.report(e); return false; });
  },
  holdPreview: (anchor) => (typeof referenceHoldPreview === 'function' ? referenceHoldPreview(anchor) : undefined),
  leavePreview: (anchor, force) => (typeof referenceLeavePreview === 'function' ? referenceLeavePreview(anchor, force) : undefined),
  previewChainHit: (anchor) => (window.K4Tween && typeof K4Tween.chainHit === 'function' ? !!K4Tween.chainHit(anchor) : false),
  geometry: () => ({ previewEl: document.querySelector('#refs .refc-panel') }),
  icon: (name, size) => (window.ICON && typeof ICON.render === 'function' ? ICON.render(name, size) : ''),
}));

// The preset card starts its store and draws the silhouette with the main script's preset
// zone as its second level; an account switch rebinds the store first (its own listener)
// and then rebuilds the card for the new account.
if (!presetHost.cardEl) console.warn('[预设] 找不到 data-card="presets" 的主卡，预设系统不启动');
else if (!presetHost.zoneEl) console.warn('[预设] 找不到 #presetZone，二级列表没地方画');
else if (!window.PRESETUI) {
  console.warn('[预设] preset-ui 没加载 —— 预设卡整张是空的');
  if (window.ERR) ERR.report('PRESET_BOOT_FAILED', { message: 'preset-ui 没有加载，预设卡整张是空的' });
} else {
  wireModule('PRESETUI', () => presetHost, (ui) => {
    Promise.resolve(ui.init(presetHost)).then((summary) => {
      if (!summary || !window.PRESETS) return;
      const line = '[预设] ' + PRESETS.assets().length + ' 个素材 / ' + PRESETS.presets().length + ' 条预设';
      console.info(line);
      try { debugLine(line); } catch (_) {}
    }, (e) => {
      if (e && e.code === 'BACKUP_ACCOUNT_CHANGED') { console.info('[预设] 启动时换了账号'); return; }
      if (window.ERR) ERR.report('PRESET_BOOT_FAILED', { message: e && e.message ? e.message : String(e) });
      console.warn('[预设] 启动失败: ' + (e && e.message ? e.message : e));
    });
    if (window.K4ReferenceCard && typeof K4ReferenceCard.mount === 'function') { try { K4ReferenceCard.mount(); } catch (_) {} }
    window.addEventListener('lumivander:storage-context', () => {
      Promise.resolve(ui.rebindStorage()).catch((e) => { if (!(e && e.code === 'BACKUP_ACCOUNT_CHANGED')) console.warn('[预设] 换账号后预设卡没重建：' + (e && e.message ? e.message : e)); });
    });
  });
}

// ── Tool workbench modules ────────────────────────────────────────────────────────
// The image scopes read Photoshop over the link queue through the module's one-request gate;
// the return lab's probe actions go one at a time through the same queue. Both stay quiet in
// the link log on success.
function toolLinkData(action, params) {
  return new Promise((resolve, reject) => {
    let done = false;
    const fail = (result) => {
      if (done) return;
      done = true;
      const err = result && result.error;
      const e = new Error((err && err.message) || (typeof err === 'string' ? err : '') || '执行失败');
      if (err && err.code) e.code = err.code;
      reject(e);
    };
    linkQueue(action, params || {}, {
      quiet: true,
      after: (data) => { if (!done) { done = true; resolve(data); } },
      afterError: fail,
    }).then((reply) => { if (!reply || reply.ok !== true) fail({ error: reply && reply.error }); }, (e) => fail({ error: { message: linkErrText(e) } }));
  });
}
// Clipboard first, a hidden text area second; the lab shows the failure text as it is.
async function toolCopyText(text) {
  const value = String(text == null ? '' : text);
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') { await navigator.clipboard.writeText(value); return true; }
  } catch (_) { /* the text area below */ }
  const area = document.createElement('textarea');
  area.value = value;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (_) { ok = false; } finally { area.remove(); }
  if (!ok) throw new Error('复制失败，请从报告文本框手动复制');
  return true;
}
if (window.K4ImageScopes && typeof K4ImageScopes.linkHost === 'function') {
  wireModule('K4ImageScopes', () => K4ImageScopes.linkHost({ queue: linkQueue, connected: () => !!linkRuntime.connected }));
}
wireModule('K4ReturnLab', () => ({
  scope: () => LUMIVANDER_STORAGE.namespaceId(),
  bridge: (action, params) => toolLinkData(action, params),
  error: (e) => { if (window.ERR) ERR.report('RETURN_PROBE_FAILED', { message: e && e.message ? e.message : String(e) }); },
  copy: (text) => toolCopyText(text),
}));
