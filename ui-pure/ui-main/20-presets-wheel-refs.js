// ui-main/20-presets-wheel-refs — the composition root: every feature module receives the
// services of the main script through one configure call. An optional module is wired
// through wireModule (only when its global exists, so a missing one only turns its feature
// off); a module the page cannot run without is configured directly, so that its absence
// stops the main script and the boot watchdog reports it. A module of the page's rest (the end
// of ui.html) runs after this script and is wired through wireRestModule once it has. Each
// module's owner adds its row here, in the order of the wiring table, together with the
// module's script in ui.html.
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

// fn() once every script of the page has run: those after the main script in the page and the
// page's rest, which runs once the page has drawn (kit/late-scripts.js).
function afterPageScripts(fn) {
  if (window.K4LateScripts && typeof K4LateScripts.afterRest === 'function') { K4LateScripts.afterRest(fn); return; }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn, { once: true });
  else setTimeout(fn, 0);
}
// A module of the page's rest is wired once its script has run.
function wireRestModule(name, services, after) {
  afterPageScripts(() => wireModule(name, services, after));
}
// Settles once the page's rest has run (at once when it has): what a user can open before then
// waits for its module instead of finding it missing.
function pageRestReady() { return new Promise((resolve) => afterPageScripts(resolve)); }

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

// The background manager paints from memory at once and then loads the stored images; the
// account switch below rebinds it to the new account's store.
if (window.BG && typeof BG.applyAll === 'function') {
  Promise.resolve(BG.applyAll()).catch((e) => console.warn('[背景] 载入失败：' + (e && e.message ? e.message : e)));
}

// The cache settings panel of the settings card's storage page. A move is refused while any
// task may still write into the cache; every change makes the records views reload.
function mountCache(element, options) {
  if (!window.K4CacheSettings || !window.uiwin || !uiwin.cache) return null;
  return K4CacheSettings.mount(element, {
    heading: !(options && options.heading === false),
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
wireRestModule('K4CloudBackup', () => Object.assign(cloudBackupHost(), { confirm: (d) => hostServices.confirm({ title: d.title, body: d.message, confirm: d.confirm }), toast: (text, ms) => hostServices.toast(text, 'warn', ms) }));
wireModule('K4Telemetry', () => ({ settings: () => safeSettingsSnapshot() }));
wireRestModule('K4NetworkDoctor', () => ({ settings: () => ({ backendUrl: settingsText(settingsRuntime.backendUrl), comfyUrl: settingsText(settingsRuntime.comfyUrl) }) }));

// The card pages cannot render without the card architecture: configured directly, so a
// missing module stops the script and the boot watchdog says so.
K4CardArchitecture.configure({
  mountCache: (element, options) => mountCache(element, options),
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
  restoredPrompt: () => (typeof aiRuntime.prompt === 'string' ? aiRuntime.prompt : ''),
  getWorkflowSource: () => (aiSettings() || {}).workflowSource,
  onWorkflowParametersChange: presetOnWorkflowParametersChange,
  onRun: presetOnRun,
  // Whether the card's silhouette can be seen: the card on top of the pile, or any card not
  // hidden in free placement. A buried card shows only its foot row.
  cardShown: () => {
    const c = presetHost.cardEl;
    if (!c || c.hidden) return false;
    return c.classList.contains('is-current') || kitFreeActive();
  },
  // The gear of the preset card: the silhouette editor window. Its opener is of the page's rest:
  // a press before it ran opens the window once it has.
  openEditor: async () => {
    if (!(window.PRESETUI && typeof PRESETUI.openEditor === 'function')) await pageRestReady();
    return window.PRESETUI && typeof PRESETUI.openEditor === 'function' ? PRESETUI.openEditor() : UI.toast('当前程序壳还没接编辑器窗口', 'err');
  },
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
// zone as its second level; the account switch below rebuilds it for the new account.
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
  });
}

// ── Shared pieces of the workspace hosts ──────────────────────────────────────────
function hostError(message, code, extra) { return Object.assign(new Error(String(message == null ? '' : message)), { code }, extra || {}); }
function hostErrText(e) { return e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e == null ? '' : e); }
// An error from a failed link result: the plug-in's own code and message where it gave them.
function hostLinkFailure(result, fallbackCode, fallbackText) {
  const err = result && result.error;
  const message = (err && typeof err === 'object' ? err.message : typeof err === 'string' ? err : '') || fallbackText || linkResultMessage(result);
  const code = (err && typeof err === 'object' && err.code) || fallbackCode;
  return hostError(message, code, { raw: err === undefined ? null : err });
}

// One Photoshop link action through the link queue: resolves with the plug-in's data, rejects
// with the result's message and code. A time-out of the caller's own replaces the link's.
function hostLinkBridge(action, params, timeoutMs, fallbackCode) {
  return new Promise((resolve, reject) => {
    let done = false;
    const settle = (fn, v) => { if (!done) { done = true; fn(v); } };
    const meta = {
      after: (data) => settle(resolve, data),
      afterError: (result) => settle(reject, hostLinkFailure(result, fallbackCode || 'BRIDGE_UNAVAILABLE')),
    };
    const ms = Number(timeoutMs);
    if (Number.isFinite(ms) && ms > 0) meta.timeoutMs = ms;
    Promise.resolve(linkQueue(action, params || {}, meta)).then((reply) => {
      if (!reply || reply.ok !== true) settle(reject, hostError((reply && typeof reply.error === 'string' && reply.error) || '入队失败', fallbackCode || 'LINK_ENQUEUE_FAILED'));
    }, (e) => settle(reject, hostError(hostErrText(e), fallbackCode || 'BRIDGE_UNAVAILABLE')));
  });
}

// The channel of a workspace job: the connection of that slot, whatever the generation card
// has selected, so address, line, key, protocol and authorisation all belong to it; the
// endpoint is emptied so that generation derives it from the new address.
const TOOL_CHANNEL_SLOTS = Object.freeze(['aji', 'momo', 'grs', 'other']);
function toolChannelConnection(channel) {
  const ch = channel === 'others' ? 'other' : String(channel == null ? '' : channel);
  const PC = window.K4ProviderConnections;
  if (TOOL_CHANNEL_SLOTS.includes(ch) && PC && typeof PC.runtimePatch === 'function') {
    const s = Object.assign({}, settingsRuntime, { provider: ch });
    if (ch === 'other') s.otherConnection = 'custom';
    return Object.assign(PC.runtimePatch(s, {}), { endpoint: '' });
  }
  return { provider: ch, baseUrl: settingsText(settingsRuntime[ch + 'Url']), apiKey: settingsText(settingsRuntime[ch + 'Key']), endpoint: '' };
}

// Before any paid workspace generation: the first-use terms, when not accepted yet. `hide`
// takes the workspace's own surface away while the gate is shown (an embedded browser would
// stay on top of it).
async function workspaceTermsGate(hide) {
  const gate = window.K4FirstRun;
  if (!gate || typeof gate.isComplete !== 'function' || gate.isComplete()) return true;
  if (typeof hide === 'function') hide(true);
  let accepted = false;
  try { accepted = typeof gate.require === 'function' && (await gate.require()) === true; } finally { if (typeof hide === 'function') hide(false); }
  if (!accepted) throw hostError('需要先同意使用条款', 'TERMS_REQUIRED');
  return true;
}

// The cost question of a workspace run: {kind: lighting|creative|region|canvas, title, count,
// points, seconds}; resolves true only when confirmed.
const WORKSPACE_COST_TITLES = Object.freeze({ lighting: '确认本次灯光生成', creative: '确认创作生成', region: '确认本次平台生成', canvas: '确认本次平台生成' });
function workspaceCostConfirm(request, hide) {
  const r = request || {};
  const n = Math.max(1, Number(r.count) || 1);
  const points = Number(r.points) || 0;
  let body = String(r.title == null ? '' : r.title) + ' · ' + n + ' 张 · ' + points + ' 积分';
  if (r.kind === 'canvas' && Number(r.seconds) > 0) body += ' · 约 ' + Math.round(Number(r.seconds)) + ' 秒';
  if (typeof hide === 'function') hide(true);
  return hostServices.confirm({
    title: WORKSPACE_COST_TITLES[r.kind] || WORKSPACE_COST_TITLES.region, body,
    detail: typeof billingNoRefundText === 'function' ? billingNoRefundText(points) : '', confirm: '确认并生成', cancel: '取消',
  }).finally(() => { if (typeof hide === 'function') hide(false); });
}

// The document record of "ps.doc.info" in one shape, or null without an open document.
function hostDocRecord(data) {
  const d = data && typeof data === 'object' ? data : null;
  if (!d || d.hasDoc === false) return null;
  const id = d.id !== undefined && d.id !== null ? d.id : d.docId;
  if (id === undefined || id === null || id === '') return null;
  return { id, name: String(d.name != null ? d.name : d.docName != null ? d.docName : ''), width: Number(d.width) || 0, height: Number(d.height) || 0, historyStateId: d.historyStateId };
}

// ── Image scopes ──────────────────────────────────────────────────────────────────
// The module's own host reads Photoshop over the link queue behind its one-request gate: a
// read that times out still holds the slot until it settles (or 60 s), so unanswered reads
// never pile up behind a busy Photoshop, and nothing is queued while the plug-in is away.
if (window.K4ImageScopes && typeof K4ImageScopes.linkHost === 'function') {
  wireModule('K4ImageScopes', () => K4ImageScopes.linkHost({ queue: linkQueue, connected: () => !!linkRuntime.connected }));
}

// ── Retouch-trace review: link actions with their own time-outs ──────────────────
const SEAM_TIMEOUT_TEXTS = Object.freeze({
  'ps.seam.apply': 'Photoshop 传回尚未确认，请先检查图层面板，不要连续重试',
  'ps.seam.focus': 'Photoshop 跳转超时，请检查目标文档仍处于打开状态、Photoshop 没有被对话框挡住',
  'ps.group.soloOwned': 'Photoshop 跳转超时，请检查目标文档仍处于打开状态、Photoshop 没有被对话框挡住',
  'ps.group.showOwned': 'Photoshop 跳转超时，请检查目标文档仍处于打开状态、Photoshop 没有被对话框挡住',
});
const SEAM_DEFAULT_TIMEOUT_MS = 30000;
// The request leaves the link's table whichever way the call ended: an answer arriving after
// the user was told to check is then dropped, never applied behind their back.
function linkForgetRequest(id) {
  if (!id) return;
  if (linkRuntime.pending && Object.prototype.hasOwnProperty.call(linkRuntime.pending, id)) delete linkRuntime.pending[id];
  if (!linkRuntime.timedOut) linkRuntime.timedOut = {};
  linkRuntime.timedOut[id] = Date.now();
}
function seamBridge(action, params, timeoutMs) {
  const name = String(action == null ? '' : action);
  const ms = Number(timeoutMs) > 0 ? Number(timeoutMs) : SEAM_DEFAULT_TIMEOUT_MS;
  return new Promise((resolve, reject) => {
    let done = false;
    let requestId = '';
    const finish = (fn, v) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      linkForgetRequest(requestId);
      fn(v);
    };
    const timer = setTimeout(() => finish(reject, hostError(SEAM_TIMEOUT_TEXTS[name] || 'Photoshop 读取超时，请检查联动插件连接后重试', 'SEAM_REVIEW_TIMEOUT')), ms);
    Promise.resolve(linkQueue(name, params || {}, {
      timeoutMs: ms + LINK_SWEEP_MS,
      after: (data) => finish(resolve, data),
      afterError: (result) => finish(reject, hostLinkFailure(result, 'SEAM_REVIEW_FAILED')),
    })).then((reply) => {
      if (reply && reply.ok === true && reply.requestId !== undefined && reply.requestId !== null) {
        requestId = String(reply.requestId);
        if (done) linkForgetRequest(requestId);
      } else finish(reject, hostError((reply && typeof reply.error === 'string' && reply.error) || '接缝请求未入队', 'SEAM_REVIEW_FAILED'));
    }, (e) => finish(reject, hostError(hostErrText(e) || '接缝请求未入队', 'SEAM_REVIEW_FAILED')));
  });
}
if (window.K4SeamReview) wireModule('K4SeamReview', () => ({ bridge: seamBridge }));

// ── Camera and light workspace ───────────────────────────────────────────────────
// Its link actions carry the link's own code, else LIGHTING_FAILED.
const lightingBridge = (action, params, timeoutMs) => hostLinkBridge(action, params, timeoutMs, 'LIGHTING_FAILED');
const lightingBlobBase64 = async (blob) => bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
const lightingDocId = (v) => (typeof aiDocIdValue === 'function' ? aiDocIdValue(v) : Number(v));
// The plug-in stretches the placed layer's visible pixels to the rectangle it is given.
async function lightingPlace(imageBase64, docId, rect) {
  const placed = await lightingBridge('ps.layer.place', { imageBase64, targetDocId: lightingDocId(docId), targetSelection: rect, strictTarget: true, layerType: hostLayerType() });
  return placed && placed.layerId !== undefined && placed.layerId !== null ? placed : null;
}
// A drawing tinted where it has pixels, and the box of those pixels.
async function lightingTintedSketch(src, colour) {
  const img = await new Promise((resolve, reject) => {
    const i = new Image();
    i.onload = () => resolve(i);
    i.onerror = () => reject(hostError('灯光附件图片加载失败：' + src, 'LIGHTING_FAILED'));
    i.src = src;
  });
  const c = document.createElement('canvas');
  c.width = img.naturalWidth || 1;
  c.height = img.naturalHeight || 1;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  g.globalCompositeOperation = 'source-atop';
  g.fillStyle = colour;
  g.fillRect(0, 0, c.width, c.height);
  const box = K4CameraLightCore.opaqueBox(g.getImageData(0, 0, c.width, c.height).data, c.width, c.height);
  const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/png'));
  if (!blob) throw hostError('灯光附件图片加载失败：' + src, 'LIGHTING_FAILED');
  return { blob, box };
}
wireRestModule('K4CameraLight', () => ({
  models: () => (typeof aiModelOptions === 'function' ? aiModelOptions() : []).map((m) => ({ value: settingsText(m && (m.value || m.id)), label: settingsText(m && (m.label || m.value || m.id)) })).filter((m) => m.value),
  async capture() {
    const data = await lightingBridge('ps.selection.capture', { allowFullCanvas: true, antiMode: 0, maxResolution: typeof captureMaxEdge === 'function' ? captureMaxEdge() : 2048 });
    const d = data && typeof data === 'object' ? data : {};
    const image = settingsText(d.sourceImageBase64 || d.imageBase64 || d.inputImageBase64);
    if (d.docId === undefined || d.docId === null || !d.selection || !image) throw hostError('缺少原文档或抓取区域信息，请重新连接 Photoshop', 'LIGHTING_FAILED');
    const target = {};
    for (const [k, v] of Object.entries(d)) if (!/base64/i.test(k)) target[k] = v;
    return { blob: new Blob([base64ToBytes(image)], { type: settingsText(d.mime) || 'image/png' }), target };
  },
  async rebind(capture) {
    const c = capture || {};
    const list = await lightingBridge('ps.doc.listOpen', {}, 8000);
    const docs = list && Array.isArray(list.documents) ? list.documents : [];
    const same = docs.find((x) => String(x.docId) === String(c.docId) && String(x.docName) === String(c.docName));
    if (!same) throw hostError('原文档未打开或编号已变化，请重新打开原文档并重新抓取', 'LIGHTING_FAILED');
    return hostServices.confirm({ title: '确认原 Photoshop 文档', body: settingsText(c.docName) + ' · 文档 ' + c.docId, detail: '请核对原文档和区域仍与保存时一致，确认后允许传回保存结果。', confirm: '确认原文档', cancel: '取消' });
  },
  confirm: (title, body) => hostServices.confirm({ title, body, confirm: '确认', cancel: '取消' }),
  presetName: (initial) => hostServices.confirm({ title: '保存相机与灯光预设', body: settingsText(initial), confirm: '保存', cancel: '取消' }).then((ok) => (ok ? settingsText(initial) : null)),
  async analyze(blob, prompt) {
    const A = window.K4AssistantPanel;
    if (!A || typeof A.analyzeImage !== 'function') throw hostError('请先在助手设置中选择语言模型并通过连接测试', 'LIGHTING_FAILED');
    return A.analyzeImage(prompt, await assistantImageOf(blob), { confirm: true });
  },
  async generate(req) {
    await workspaceTermsGate();
    const r = req || {};
    const cfg = r.config || {};
    const cap = r.capture || {};
    const taskId = aiNewTaskId('lighting');
    if (typeof r.setTaskId === 'function') r.setTaskId(taskId);
    const source = await lightingBlobBase64(r.source);
    const refImages = r.diagram ? [{ imageBase64: await lightingBlobBase64(r.diagram), mime: 'image/png', label: '灯光布局' }] : [];
    const snap = Object.assign({}, aiRuntime, aiWorkflowSnapshot(), {
      taskId, presetTitle: settingsText(r.title), prompt: settingsText(r.prompt), batch: Number(r.batch) || 1,
      model: settingsText(cfg.model) || aiRuntime.model, size: cfg.size || aiRuntime.size, aspectRatio: cfg.aspect || aiRuntime.aspectRatio,
      antiMode: 0, refImages, referenceAssets: null, preserveGeneratedAppearance: true, capture: null,
      captureSnapshot: {
        docId: cap.docId, docName: settingsText(cap.docName), docWidth: cap.docWidth, docHeight: cap.docHeight, hasSelection: true,
        width: cap.width, height: cap.height, mime: r.source && r.source.type ? r.source.type : 'image/png',
        imageBase64: source, inputImageBase64: source, sourceImageBase64: source, selection: cap.selection ? Object.assign({}, cap.selection) : null, antiMode: 0,
      },
    });
    for (const k of ['activeTasks', 'logs', 'queue', 'outputs', 'errors']) delete snap[k];
    if (cfg.channel) Object.assign(snap, toolChannelConnection(cfg.channel));
    aiSessionSecrets.set(taskId, settingsText(snap.apiKey));
    const result = await aiGenerateNow(snap, {
      autoReturn: false,
      confirm: (estimate) => workspaceCostConfirm({ kind: 'lighting', title: r.title, count: snap.batch, points: estimate && estimate.points }),
    });
    const task = typeof taskById === 'function' ? taskById(taskId) : null;
    if (task) historyRecordTask(task);
    const rows = result && Array.isArray(result.results) ? result.results.filter((x) => x && x.imgId) : [];
    if (!rows.length) throw hostError(settingsText(result && result.error) || '没有返回可用图像', (result && result.code) || 'LIGHTING_FAILED');
    return rows.map((x) => ({ imgId: x.imgId, type: 'image/png' }));
  },
  cancel: (taskId) => { if (taskId) aiCancelTask(taskId); },
  async transfer(result, capture, store, properties) {
    const blob = await store.asset(result.id);
    if (!blob) throw hostError('来源图片已不存在，请重新抓取', 'LIGHTING_FAILED');
    const sel = (capture && capture.selection) || {};
    const rect = { left: sel.left, top: sel.top, width: sel.width, height: sel.height, right: sel.left + sel.width, bottom: sel.top + sel.height };
    const placed = await lightingPlace(await lightingBlobBase64(blob), capture.docId, rect);
    if (!placed) throw hostError('Photoshop 没有返回新图层编号，请检查原文档，避免重复传回', 'LIGHTING_FAILED');
    return { docId: capture.docId, layerId: placed.layerId, properties: properties || null, styled: !properties };
  },
  style: (placement) => lightingBridge('ps.layer.properties', Object.assign({ docId: lightingDocId(placement.docId), layerId: placement.layerId }, placement.properties || {})),
  async hand2dPlace({ imageBase64, layerName, box }) {
    const doc = hostDocRecord(await lightingBridge('ps.doc.info', {}, 8000).catch((e) => { if (e && e.code === 'NO_DOCUMENT') return null; throw e; }));
    if (!doc) throw hostError('Photoshop 里没有打开的文档', 'LIGHTING_FAILED');
    const side = Math.max(64, Math.round(Math.min(1446, 0.5 * Math.min(doc.width, doc.height))));
    const area = { left: Math.round((doc.width - side) / 2), top: Math.round((doc.height - side) / 2), width: side, height: side };
    const placed = await lightingPlace(imageBase64, doc.id, K4CameraLightCore.fitBox(area, box));
    if (!placed) throw hostError('Photoshop 没有返回新图层编号，请检查后再试', 'LIGHTING_FAILED');
    const name = settingsText(layerName).slice(0, 80) || '灯光示意';
    await lightingBridge('ps.layer.properties', { docId: lightingDocId(doc.id), layerId: placed.layerId, name, visible: true });
    return { docId: doc.id, layerId: placed.layerId, name };
  },
  async attachment(item, capture) {
    const l = item || {};
    const index = Math.min(8, Math.max(0, Math.round(Number(l.attachment) || 0)));
    const { blob, box } = await lightingTintedSketch('assets/light-handdrawn/light_' + String(index + 1).padStart(2, '0') + '.png', K4CameraLightCore.color(l));
    const sel = (capture && capture.selection) || {};
    const side = Math.min(sel.width, sel.height) * l.scale;
    const cx = sel.left + sel.width * l.x, cy = sel.top + sel.height * l.y;
    const area = { left: cx - side / 2, top: cy - side / 2, width: side, height: side };
    const placed = await lightingPlace(await lightingBlobBase64(blob), capture.docId, K4CameraLightCore.fitBox(area, box));
    if (!placed) throw hostError('Photoshop 没有返回新图层编号，请检查原文档，避免重复传回', 'LIGHTING_FAILED');
    await lightingBridge('ps.layer.properties', { docId: lightingDocId(capture.docId), layerId: placed.layerId, name: settingsText(l.name).slice(0, 80) || '灯光示意', visible: true });
    return { docId: capture.docId, layerId: placed.layerId };
  },
}));

// ── Region workbench ──────────────────────────────────────────────────────────────
// Its link actions carry the link's own code, else REGION_WORKBENCH_FAILED. The pane is
// hidden while a gate or a question is open, so it never covers the dialog.
const regionBridge = (action, params, timeoutMs) => hostLinkBridge(action, params, timeoutMs, 'REGION_WORKBENCH_FAILED');
const regionHide = (on) => { const w = document.querySelector('.k4-region-window'); if (w) w.classList.toggle('is-hidden', !!on); };
const regionFail = (message) => hostError(message, 'REGION_WORKBENCH_FAILED');
// A region output's shot on its card: the stored index while that shot exists, else the shot
// that holds its image (images change ids after a restart or a version switch).
function regionShotIndex(task, out) {
  const shots = Array.isArray(task && task.shots) ? task.shots : [];
  const i = Number(out && out.shotIndex);
  if (Number.isInteger(i) && i >= 0 && i < shots.length) return i;
  return out && out.imgId ? shots.findIndex((s) => s && s.imgId === out.imgId) : -1;
}
// Cuts each returned sheet into one cell per region, sheet by sheet in layout order, so the
// card's own return places every cell into its document and area.
async function regionStitchSplitCard(task, run, regions, sheets) {
  const layout = run.layout;
  const shots = [];
  for (const sheet of sheets) {
    const pieces = await K4RegionMedia.split(sheet, layout, null, '返回图太小，无法按区域切开');
    for (let k = 0; k < layout.items.length; k++) {
      const r = regions.find((g) => g.id === layout.items[k].regionId);
      if (!r) continue;
      const imgId = await IMG.putFromBlob(pieces[k].blob, 'image/png');
      const s = r.selection;
      shots.push({ done: true, imgId, regionDocId: r.doc.id, regionDocName: r.doc.name, regionLabel: r.label,
        regionSelection: { left: s.left, top: s.top, right: s.right, bottom: s.bottom, width: s.width, height: s.height }, regionDocWidth: r.doc.width, regionDocHeight: r.doc.height });
    }
  }
  const sheetIds = (task.outputs || []).map((o) => o && o.imgId).filter(Boolean);
  updateGenerationTask(task.id, {
    stitchSheetImgIds: sheetIds, shots, outputs: shots.map((x, index) => ({ index, imgId: x.imgId, regionDocId: x.regionDocId, regionSelection: x.regionSelection })),
    psLayerByShot: {}, pct: 100, sub: '多区拼接 · ' + regions.length + ' 区' + (sheets.length > 1 ? ' × ' + sheets.length + ' 张' : '') + '已切回 · 可传回',
  });
  if (typeof cacheSaveTask === 'function') { try { await cacheSaveTask(taskById(task.id) || task); } catch (e) { aiAddLog('多区拼接：切块结果写入缓存失败 · ' + hostErrText(e), 'warn'); } }
}
wireRestModule('K4RegionWorkbench', () => ({
  bridge: regionBridge,
  confirm: (req) => { regionHide(true); return hostServices.confirm({ title: req.title, body: req.body, detail: req.detail, confirm: '确认', cancel: '取消' }).finally(() => regionHide(false)); },
  presets: () => (window.PRESETS && typeof PRESETS.presets === 'function' ? PRESETS.presets() : []).filter((p) => p && !p.hidden),
  async prepare(run) {
    await workspaceTermsGate(regionHide);
    const base = Object.assign({}, aiRuntime, { workflowPreset: null, preActionPreset: null, workflowPresetId: '', workflowParameters: {}, antiMode: 0, refImages: [], referenceAssets: null, capture: null, autoReturn: false });
    for (const k of ['activeTasks', 'logs', 'queue', 'outputs', 'errors']) delete base[k];
    if (!run.presetId) {
      if (!settingsText(run.prompt).trim()) throw regionFail('请选择生成预设，或直接输入提示词');
      return Object.assign(base, { presetTitle: '手动提示词', prompt: settingsText(run.prompt) });
    }
    const P = window.PRESETS;
    const preset = P && typeof P.presetById === 'function' ? P.presetById(run.presetId) : null;
    if (!preset) throw regionFail('生成预设已不存在，请新建区域记录');
    // A reference the store has lost stops the run with the store's own words, as the main run
    // does, instead of generating without the images the preset was made with.
    let refImages = [];
    if (Array.isArray(preset.refImages) && preset.refImages.length) {
      const assets = await P.resolveReferenceImages(preset, typeof P.storageOp === 'function' ? P.storageOp() : undefined);
      refImages = await K4PresetReferences.payload(assets);
    }
    return Object.assign(base, {
      workflowPreset: aiClonePlain(preset), preActionPreset: aiClonePlain(preset), workflowPresetId: settingsText(preset.id), workflowParameters: aiClonePlain(preset.parameters || {}) || {},
      presetId: settingsText(preset.id), presetTitle: settingsText(preset.title || preset.name), prompt: settingsText(run.prompt), refImages,
    });
  },
  async generate(req) {
    const stitch = req.mode === 'stitch';
    const taskId = settingsText(req.taskId) || aiNewTaskId('region');
    req.setTaskId(taskId);
    const first = req.regions[0];
    const image = await lightingBlobBase64(req.input);
    const probe = await createImageBitmap(req.input);
    const size = { width: probe.width, height: probe.height };
    probe.close();
    const selection = stitch ? { left: 0, top: 0, right: size.width, bottom: size.height, width: size.width, height: size.height } : Object.assign({}, first.selection);
    const snap = Object.assign({}, req.settings, {
      taskId, batch: req.count, appendTo: taskId, regionSlotBase: req.slotBase, regionPlanSlots: req.append ? 0 : req.plannedSlots,
      captureSnapshot: {
        docId: stitch ? null : first.doc.id, docName: stitch ? '多区拼接' : first.doc.name, docWidth: stitch ? size.width : first.doc.width, docHeight: stitch ? size.height : first.doc.height,
        hasSelection: true, width: size.width, height: size.height, mime: req.input.type || 'image/png', imageBase64: image, inputImageBase64: image, sourceImageBase64: image, selection, antiMode: 0,
      },
    });
    if (stitch) Object.assign(snap, { skipCheckpoint: true, aspectRatio: '1:1' });
    aiSessionSecrets.set(taskId, settingsText(snap.apiKey));
    const result = await aiGenerateNow(snap, {
      autoReturn: false,
      confirm: req.append ? () => true : (estimate) => workspaceCostConfirm({ kind: 'region', title: snap.presetTitle, count: req.count, points: estimate && estimate.points }, regionHide),
    });
    const task = taskById(taskId);
    if (task) historyRecordTask(task);
    if (!result || result.ok !== true) throw regionFail(settingsText(result && result.error) || '区域生成没有返回可用结果');
    const rows = (Array.isArray(result.appendedOutputs) && result.appendedOutputs.length ? result.appendedOutputs : (task && task.outputs) || []).filter((o) => o && o.imgId);
    const outputs = [];
    for (const o of rows) {
      const blob = new Blob([await IMG.fullBytes(o.imgId)], { type: 'image/png' });
      outputs.push(stitch ? { blob, taskId } : { blob, taskId, imgId: o.imgId, shotIndex: o.index });
    }
    if (stitch && task && outputs.length) {
      try { await regionStitchSplitCard(task, req.run, req.regions, outputs.map((o) => o.blob)); } catch (e) { aiAddLog('多区拼接：任务卡切块失败 · ' + hostErrText(e) + '（区域面板里的「传回结果」照样能用）', 'warn'); }
    }
    return outputs;
  },
  cancel: (taskId) => { if (taskId) aiCancelTask(taskId); },
  async transfer(req) {
    const s = req.selection;
    const placed = await regionBridge('ps.layer.place', {
      imageBase64: await lightingBlobBase64(req.image), targetDocId: lightingDocId(req.docId), strictTarget: true, layerType: hostLayerType(),
      targetSelection: { left: s.left, top: s.top, right: s.right, bottom: s.bottom, width: s.width, height: s.height }, feather: req.feather,
    }).catch((e) => { throw regionFail(hostErrText(e) || '区域传回失败'); });
    if (!placed) throw regionFail('区域传回失败');
    return placed;
  },
  group: (req) => regionBridge('ps.group.create', { docId: lightingDocId(req.docId), layerIds: req.layerIds, groupName: req.groupName, maskOptions: req.maskOptions || null })
    .catch((e) => { throw regionFail(hostErrText(e) || '打组失败'); }),
  taskShotReturned(out) {
    const task = out && out.imgId !== undefined ? taskById(out.taskId) : null;
    const i = task ? regionShotIndex(task, out) : -1;
    const map = task && task.psLayerByShot && typeof task.psLayerByShot === 'object' ? task.psLayerByShot : {};
    return i >= 0 && map[i] !== undefined && map[i] !== null;
  },
  markTaskShotReturned(out, layerId, docId) {
    const task = out && out.imgId !== undefined ? taskById(out.taskId) : null;
    const i = task ? regionShotIndex(task, out) : -1;
    if (i < 0) return;
    const byShot = Object.assign({}, task.psLayerByShot || {}, { [i]: layerId });
    const ids = Array.isArray(task.psLayerIds) ? task.psLayerIds.slice() : [];
    if (!ids.includes(layerId)) ids.push(layerId);
    updateGenerationTask(task.id, { psLayerByShot: byShot, psLayerIds: ids, psDocId: task.psDocId === undefined || task.psDocId === null ? docId : task.psDocId });
  },
}));

// ── Canvas workbench ──────────────────────────────────────────────────────────────
// Its link actions carry the link's own code, else CREATIVE_TOOL_FAILED. The embedded browser
// view stands above every page dialog, so it is hidden while the terms or a price question
// are open.
const canvasBridge = (action, params, timeoutMs) => hostLinkBridge(action, params, timeoutMs, 'CREATIVE_TOOL_FAILED');
const canvasHide = (on) => { const W = window.K4CanvasWorkbench; if (W && typeof W.browserVisible === 'function') W.browserVisible(!on); };
const canvasPresets = () => (window.PRESETS && typeof PRESETS.presets === 'function' ? PRESETS.presets() : []).filter((p) => p && !p.hidden && (!p.kind || p.kind === 'prompt'));
const CANVAS_CHANNELS = Object.freeze([['aji', 'AJI'], ['grs', 'GRS'], ['other', '其他']]);
async function canvasCaptureNow(maxResolution) {
  const d = await canvasBridge('ps.selection.capture', { allowFullCanvas: true, antiMode: 0, maxResolution });
  const data = d && typeof d === 'object' ? d : {};
  const image = settingsText(data.sourceImageBase64 || data.imageBase64 || data.inputImageBase64);
  if (data.docId === undefined || data.docId === null || !data.selection || !image) throw hostError('缺少原文档或抓取区域信息，请重新连接 Photoshop', 'CREATIVE_TOOL_FAILED');
  return { data, image };
}
wireRestModule('K4CanvasWorkbench', () => ({
  bridge: canvasBridge,
  connected: () => !!(typeof linkRuntime !== 'undefined' && linkRuntime && linkRuntime.connected),
  presets: canvasPresets,
  models: () => (typeof aiModelOptions === 'function' ? aiModelOptions() : []).map((m) => ({ value: settingsText(m && (m.value || m.id)), label: settingsText(m && (m.label || m.value || m.id)) })).filter((m) => m.value),
  channels: () => CANVAS_CHANNELS.map((c) => c.slice()),
  workflowSource: () => settingsText(settingsRuntime.workflowSource),
  sites: () => [['Pinterest', settingsText(settingsRuntime.canvasSiteInspiration)], ['Midjourney', settingsText(settingsRuntime.canvasSiteMidjourney)]],
  enter: () => (window.uiwin && uiwin.browser && typeof uiwin.browser.workspace === 'function' ? uiwin.browser.workspace({ open: true }) : null),
  async capture() {
    const { data, image } = await canvasCaptureNow(typeof captureMaxEdge === 'function' ? captureMaxEdge() : 2048);
    return { blob: new Blob([base64ToBytes(image)], { type: settingsText(data.mime) || 'image/png' }), source: { kind: 'photoshop', name: settingsText(data.docName) || 'Photoshop' } };
  },
  async generate(req) {
    await workspaceTermsGate(canvasHide);
    const P = window.PRESETS;
    const preset = P && typeof P.presetById === 'function' ? P.presetById(req.presetId) : null;
    if (!preset || preset.hidden) throw hostError('预设已不存在，请重新选择', 'CANVAS_PRESET_REQUIRED');
    const taskId = aiNewTaskId('canvas');
    if (typeof req.setTaskId === 'function') req.setTaskId(taskId);
    const title = settingsText(preset.title || preset.name);
    const refImages = [];
    if (Array.isArray(preset.refImages) && preset.refImages.length && typeof P.resolveReferenceImages === 'function') {
      const own = await P.resolveReferenceImages(preset, typeof P.storageOp === 'function' ? P.storageOp() : undefined);
      for (const a of own || []) refImages.push({ imageBase64: await K4CreativeMedia.base64(a.full), mime: a.mime || (a.full && a.full.type) || 'image/png', label: settingsText(a.name) || '参考图' });
    }
    const further = Array.isArray(req.referenceAssets) ? req.referenceAssets : [];
    for (let i = 0; i < further.length; i++) refImages.push({ imageBase64: await K4CreativeMedia.base64(further[i].full), mime: further[i].mime || 'image/png', label: '幕布参考图 ' + (i + 1) });
    const input = req.inputAsset;
    const image = input ? await K4CreativeMedia.base64(input.full) : '';
    const prompt = settingsText(req.prompt) || settingsText(preset.content);
    const parameters = aiClonePlain(req.parameters || {}) || {};
    const ui = window.PRESETUI;
    let history = null;
    if (ui && typeof ui.captureFieldHistory === 'function') { try { history = ui.captureFieldHistory({ presetId: settingsText(preset.id), text: prompt, workflowParameters: parameters }); } catch (_) { history = null; } }
    const w = input ? Number(input.width) || 0 : 0;
    const h = input ? Number(input.height) || 0 : 0;
    const snap = Object.assign({}, aiRuntime, aiWorkflowSnapshot(), {
      taskId, workflowPreset: preset.workflow || preset.forgeWorkflow ? aiClonePlain(preset) : null, preActionPreset: aiClonePlain(preset),
      workflowPresetId: settingsText(preset.id), presetId: settingsText(preset.id), workflowParameters: parameters, presetTitle: title, prompt,
      batch: Math.min(18, Math.max(1, Math.round(Number(req.batch) || 1))), model: settingsText(req.model) || aiRuntime.model,
      antiMode: 0, refImages, referenceAssets: null, skipCheckpoint: true, capture: null, fieldHistorySnapshot: history,
      captureSnapshot: input ? {
        docId: null, docName: '幕布 · ' + title, docWidth: w, docHeight: h, hasSelection: true, width: w, height: h, mime: input.mime || 'image/png',
        imageBase64: image, inputImageBase64: image, sourceImageBase64: image, selection: { left: 0, top: 0, right: w, bottom: h, width: w, height: h }, antiMode: 0,
      } : null,
    });
    for (const k of ['activeTasks', 'logs', 'queue', 'outputs', 'errors']) delete snap[k];
    if (CANVAS_CHANNELS.some((c) => c[0] === req.channel)) Object.assign(snap, toolChannelConnection(req.channel));
    aiSessionSecrets.set(taskId, settingsText(snap.apiKey));
    const result = await aiGenerateNow(snap, {
      autoReturn: false,
      confirm: (estimate) => workspaceCostConfirm({ kind: 'canvas', title, count: snap.batch, points: estimate && estimate.points, seconds: estimate && estimate.etaSeconds }, canvasHide),
    });
    const task = typeof taskById === 'function' ? taskById(taskId) : null;
    if (task) historyRecordTask(task);
    if (!result || result.ok !== true) throw hostError(settingsText(result && result.error) || '生成没有返回可用图片', 'CANVAS_NO_RESULT');
    const outputs = ((task && Array.isArray(task.outputs) && task.outputs.length ? task.outputs : result.results) || []).filter((o) => o && o.imgId);
    return { images: outputs.map((o) => ({ imgId: o.imgId, mime: settingsText(o.mime) || 'image/png' })), parameters: aiClonePlain((task && task.workflowParameters) || parameters) };
  },
  cancel: (taskId) => { if (taskId) aiCancelTask(taskId); },
  async view(imageId) {
    const bytes = new Uint8Array(await IMG.fullBytes(imageId));
    if (window.K4Tween && typeof K4Tween.showImage === 'function') { K4Tween.showImage(bytes); return true; }
    if (!window.uiwin || !uiwin.viewer) throw hostError('大图窗口接口不可用', 'CANVAS_FAILED');
    const r = await uiwin.viewer.open({ bytes, mime: 'image/png', num: 1, total: 1, reset: true });
    if (r && r.ok === false) throw hostError(r.error || '大图窗口打开失败', 'CANVAS_FAILED');
    return true;
  },
  // Where the user stands now in Photoshop: the current document and selection, captured just
  // before placing, so the picture lands where they look.
  async transfer(asset) {
    const { data } = await canvasCaptureNow(256);
    const s = data.selection;
    const left = Number(s.left) || 0, top = Number(s.top) || 0;
    const width = Number(s.width) || (Number(s.right) - left), height = Number(s.height) || (Number(s.bottom) - top);
    const placed = await canvasBridge('ps.layer.place', {
      imageBase64: await K4CreativeMedia.base64(asset.full), targetDocId: lightingDocId(data.docId), strictTarget: true, layerType: hostLayerType(),
      targetSelection: { left, top, width, height, right: left + width, bottom: top + height },
    });
    if (!placed || placed.layerId === undefined || placed.layerId === null) throw hostError('Photoshop 没有返回新图层编号，请检查原文档，避免重复传回', 'CREATIVE_TOOL_FAILED');
    return { docId: data.docId, layerId: placed.layerId };
  },
}));

// ── Pixel tools ───────────────────────────────────────────────────────────────────
const hostLayerType = () => settingsText(settingsRuntime.layerType) || 'smartObject';
if (window.K4EyeGaze) wireModule('K4EyeGaze', () => ({ bridge: (action, params, timeoutMs) => hostLinkBridge(action, params, timeoutMs), layerType: hostLayerType }));
wireRestModule('K4PsdVideo', () => ({ bridge: (action, params) => hostLinkBridge(action, params, 0, 'PSDVIDEO_READ_FAILED'), save: uiwin.psdVideo }));
wireRestModule('K4DLSS', () => ({
  bridge: (action, params, timeoutMs) => hostLinkBridge(action, params, timeoutMs),
  confirm: (request, body) => {
    const r = request && typeof request === 'object' ? request : { title: request, body };
    return hostServices.confirm(Object.assign({}, r, { confirm: r.confirm || '确认并增强', cancel: r.cancel || '取消' }));
  },
  layerType: hostLayerType,
  autoReturn: () => settingsRuntime.autoReturn === true,
  backend: window.K4Backend,
  images: window.IMG,
  namespace: () => cacheNamespaceId(),
  addTask: (info) => {
    const src = info && info.source ? info.source : {};
    const task = addTask(makeToolTask('dlss', { taskId: mtRunId('dl'), label: (info && info.label) || 'DLSS 画质增强' }, 1));
    updateTask(task.id, { sourceDocId: src.docId, sourceDocName: src.docName || '', sourceSelection: src.selection ? Object.assign({}, src.selection) : null, sub: (info && info.sub) || '' });
    return task;
  },
  updateTask: (task, patch) => (patch && patch.status ? updateGenerationTask(task.id, patch) : updateTask(task.id, patch)),
  // Waits out a write of the task in flight, then writes it; a failed write is a failure here.
  persistTask: async (task) => {
    while (task._cacheWriting) await new Promise((r) => setTimeout(r, 20));
    if (task.restoredFromCache) {
      const reply = await uiwin.cache.writeMeta(task.cacheProject, task.cacheRunId, cacheMetaFromTask(task, task.cacheProject, task.cacheRunId, cacheInTaskbar(task)));
      if (!reply || reply.ok !== true) throw new Error((reply && reply.error) || '写入失败');
      return;
    }
    if (!cacheAvailable()) return;
    await cacheSaveTask(task);
  },
  recordHistory: (task) => (typeof historyRecordTask === 'function' ? historyRecordTask(task) : undefined),
}));

// Semantic selection: the assistant's road from a word to a Photoshop selection. The preview
// dialog is the only place where the user's consent is given; a change of account or work
// context forgets every suggestion.
afterPageScripts(() => {
  if (window.K4SemanticSelectionCore && typeof K4SemanticSelectionCore.createService === 'function') {
    window.K4SemanticSelection = K4SemanticSelectionCore.createService({
      capture: (params) => hostLinkBridge('ps.assistant.capture', params),
      applyRect: (params) => hostLinkBridge('ps.assistant.applySelection', params),
      namespace: () => cacheNamespaceId(),
      getEngineBase: () => (window.MATTINGENGINE && MATTINGENGINE.base) || 'http://127.0.0.1:37894',
      ensureEngine: () => (typeof window.K4EngineEnsure === 'function' ? window.K4EngineEnsure('语义识别') : undefined),
      fetch: (...args) => window.fetch(...args),
      confirmCandidate: (options) => (window.K4SemanticSelectionUI ? K4SemanticSelectionUI.confirm(options) : Promise.resolve(null)),
    });
    window.addEventListener('lumivander:storage-context', () => window.K4SemanticSelection.clear());
    wiredModules.push('K4SemanticSelection');
  }
});

// The return lab's report text is copied for the user; without the clipboard interface a
// hidden text area and the copy command stand in.
async function hostCopyText(text) {
  if (!(await copyText(text))) throw hostError('复制失败，请从报告文本框手动复制', 'RETURN_PROBE_FAILED');
  return true;
}
// The rerun of a failed task is of the page's rest; a rerun pressed before then waits for it.
wireRestModule('K4TaskRerun', () => ({ aiStr, aiNum, aiErrText }));
// The return lab is of the page's rest: the debug card holds its place until it has run.
wireRestModule('K4ReturnLab', () => ({
  scope: () => cacheNamespaceId(),
  bridge: (action, params, timeoutMs) => hostLinkBridge(action, params, timeoutMs, 'RETURN_PROBE_FAILED').catch((e) => { throw hostError(hostErrText(e), e.code || 'RETURN_PROBE_FAILED'); }),
  error: (e) => (window.ERR ? ERR.report('RETURN_PROBE_FAILED', { message: hostErrText(e) }) : null),
  copy: hostCopyText,
}));

// ── Card faces and their hosts ────────────────────────────────────────────────────
function settingsProviderLabel() {
  const p = settingsText(settingsRuntime.provider);
  const custom = window.K4ComputeSlots && typeof K4ComputeSlots.customName === 'function' ? K4ComputeSlots.customName(settingsRuntime.computeSlotNames, p) : '';
  return custom || ({ aji: 'AJI', momo: 'MOMO', other: 'Others' })[p] || p || '未选';
}
function settingsShortcutText() {
  const v = settingsText(settingsRuntime.generationShortcut).trim();
  return v ? (typeof formatShortcutValue === 'function' ? formatShortcutValue(v) : v) : '没设';
}
// What the settings card's face shows; read from memory only, it never asks the service.
function settingsSummary() {
  const s = settingsRuntime;
  let st = {};
  try { st = (window.K4Backend && typeof K4Backend.state === 'function' ? K4Backend.state() : {}) || {}; } catch (_) { st = {}; }
  const cached = typeof gcPoints !== 'undefined' && gcPoints.value ? gcPoints.value : null;
  let free = s.freeMode === true;
  if (window.K4FreeMode && typeof K4FreeMode.isActive === 'function') { try { free = !!K4FreeMode.isActive(); } catch (_) { /* the setting stands */ } }
  let ready = false;
  try { ready = typeof aiProviderReady === 'function' && !!aiProviderReady(); } catch (_) { ready = false; }
  return {
    signedIn: !!st.signedIn, email: settingsText(st.account && st.account.email),
    points: cached ? { common: cached.common, banana: cached.banana } : null,
    providerLabel: settingsProviderLabel(), providerReady: ready || typeof settingsSecretsRead === 'undefined' || settingsSecretsRead ? ready : null,
    imageSource: settingsText(s.imageComputeSource), flowSource: settingsText(s.workflowSource), backendUrl: settingsText(s.backendUrl),
    checkpoint: s.checkpointEnabled === true, blur: s.blur, noTint: s.themeNoTint === true, freeMode: free,
    autoGroup: s.autoGroup === true, autoAlign: s.autoAlign === true, sound: s.soundEnabled === true, hoverPreview: s.hoverOpensPreview === true,
    feather: s.returnFeather === true, cacheGB: Number(s.cacheCapacityGB) || 0, shortcut: settingsShortcutText(),
  };
}
function debugSummary() {
  const n = linkRuntime && Array.isArray(linkRuntime.logs) ? linkRuntime.logs.length : 0;
  return n + ' 条日志 · ' + (settingsRuntime.debugMode === true ? '详细日志已开启' : '详细日志已关闭');
}
K4MainCardShortcuts.configure({
  navigate: (card, zone, options) => navigateCard(card, zone, options),
  settings: () => settingsRuntime,
  settingsScope: () => settingsStorageKey(),
  readSetting: (face, control) => settingsReadFields(face, control),
  cacheAvailable: () => (typeof cacheAvailable === 'function' ? cacheAvailable() : false),
  inTaskbar: (project, runId) => taskList.some((t) => t && t.cacheProject === project && t.cacheRunId === runId),
  restoreHistory: (meta, row) => (typeof recordsRestore === 'function' ? recordsRestore(meta, row) : undefined),
  openPerformance: () => openPerfCard(),
  copyLogs: () => linkCopyLogs(),
  debugSummary,
  settingsSummary,
  error: (code, e) => (window.ERR ? ERR.report(code, { message: hostErrText(e) }) : null),
});

K4AccountCenter.configure({ navigate: (section) => navigateCard('settings', 0, { section }) });
// The manual opens its own overlay.
K4Manual.configure({});

// The schedule's script loads after the main script. Its buttons open the projects card at
// the section: projects 0, schedule 2, Eagle 3 (0 for anything else).
const PROJECT_SCHEDULE_ZONES = Object.freeze({ projects: 0, schedule: 2, eagle: 3 });
function projectScheduleNavigate(section, index) {
  const n = Number(index);
  const zone = Number.isInteger(n) && n >= 0 && n <= 3 ? n : (PROJECT_SCHEDULE_ZONES[section] || 0);
  return navigateCard('projects', zone);
}
function wireProjectSchedule() {
  if (!window.K4ProjectSchedule || typeof K4ProjectSchedule.configure !== 'function') return;
  K4ProjectSchedule.configure({ navigate: projectScheduleNavigate });
}

// ── Feedback, community, Midjourney, posters ─────────────────────────────────────
function cardReporter(prefix) {
  return (e) => (window.ERR ? ERR.report('UI_ACTION_FAILED', { message: prefix + hostErrText(e) }) : null);
}
const openAccountSettings = () => Promise.resolve(navigateCard('settings', 0, { section: 'account' })).catch(reportLayoutFailure);
function drawFaces(selector, render) {
  for (const node of document.querySelectorAll(selector)) { try { render(node); } catch (e) { reportLayoutFailure(e); } }
}
wireRestModule('K4Feedback', () => ({
  navigate: (section) => Promise.resolve(navigateCard('feedback', 0, { section: section || 'write' })).catch(reportLayoutFailure),
  login: openAccountSettings,
  report: cardReporter('问题反馈卡：'),
  diagnostics: () => (typeof feedbackDiagnosticsText === 'function' ? feedbackDiagnosticsText() : ''),
}), (mod) => drawFaces('[data-feedback-face]', (node) => mod.renderFace(node)));

// "进社区": only an http or https address with a host, and only through the card system's opener.
async function communityEnter() {
  const be = window.K4Backend;
  let address = '';
  try {
    const r = be && typeof be.publicCommunity === 'function' ? await be.publicCommunity() : null;
    address = String((r && (r.url || r.address)) || '').trim();
  } catch (_) { address = ''; }
  const arch = window.K4CardArchitecture;
  const valid = arch && typeof arch.communityAddressOk === 'function' ? arch.communityAddressOk(address) : /^https?:\/\/[^/?#\s]+/i.test(address);
  if (!valid) return { ok: false, message: '社区网页还没开放（后台「社区网址」没配）。' };
  if (!arch || typeof arch.openCommunity !== 'function') return { ok: false, message: '这个版本还不能从这里进社区。' };
  return arch.openCommunity(address);
}
wireRestModule('K4Community', () => ({
  navigate: (section) => Promise.resolve(navigateCard('community', 0, { section: section || 'rank' })).catch(reportLayoutFailure),
  login: openAccountSettings,
  openWeb: communityEnter,
  importItems: (items) => (window.PRESETUI && typeof PRESETUI.importItems === 'function' ? PRESETUI.importItems(items) : Promise.reject(hostError('预设库还没准备好', 'PRESET_STORE_UNAVAILABLE'))),
  report: cardReporter('社区卡：'),
}), (mod) => drawFaces('[data-community-face]', (node) => mod.renderFace(node)));

// A Midjourney run's folder in the cache.
async function midjourneyOpenFolder(project, runId) {
  const cache = window.uiwin && uiwin.cache;
  try {
    const r = cache && typeof cache.openFolder === 'function' ? await cache.openFolder(project, runId) : undefined;
    if (r === undefined || r === null) { UI.toast('这个版本打不开文件夹', 'warn', 3500); return; }
    if (r && r.ok === false && window.ERR) ERR.report('CACHE_FOLDER_OPEN_FAILED', { message: settingsText(r.error) || '文件夹没打开' });
  } catch (e) {
    if (window.ERR) ERR.report('CACHE_FOLDER_OPEN_FAILED', { message: hostErrText(e) || '文件夹没打开' });
  }
}

// A Midjourney picture into the current document: stretched by the larger of the two ratios so
// it covers the canvas undistorted and centred; what lies beyond stays in the smart object.
// The plug-in stretches to the rectangle it is given, so the rectangle keeps the picture's
// proportions.
function mjLayerName(label) {
  return ('Midjourney · ' + String(label == null ? '' : label).replace(/[\u0000-\u001f\u007f]/g, ' ')).slice(0, 80).trim();
}
async function mjTransferToPS(imageId, label) {
  const doc = hostDocRecord(await hostLinkBridge('ps.doc.info', {}, 8000, 'MJ_RETURN_FAILED').catch((e) => {
    if (e && e.code === 'NO_DOCUMENT') return null;
    throw hostError(hostErrText(e), 'MJ_RETURN_FAILED');
  }));
  if (!doc) throw hostError('Photoshop 里没有打开的文档', 'MJ_NO_DOCUMENT');
  const W = doc.width, H = doc.height;
  if (!(W > 0 && H > 0)) throw hostError('读不到 Photoshop 文档的尺寸（' + W + '×' + H + '）', 'MJ_RETURN_FAILED');
  const size = window.IMG ? IMG.size(imageId) : { w: 0, h: 0 };
  const iw = Number(size && size.w) || 0, ih = Number(size && size.h) || 0;
  if (!(iw > 0 && ih > 0)) throw hostError('这张图已经不在内存里了，请重新打开这一单', 'MJ_RETURN_FAILED');
  let imageBase64;
  try { imageBase64 = await IMG.base64(imageId); } catch (e) { throw hostError(hostErrText(e), 'MJ_RETURN_FAILED'); }
  const scale = Math.max(W / iw, H / ih);
  const width = Math.round(iw * scale), height = Math.round(ih * scale);
  const left = Math.round((W - width) / 2), top = Math.round((H - height) / 2);
  const rect = { left, top, width, height, right: left + width, bottom: top + height };
  let placed;
  try {
    placed = await hostLinkBridge('ps.layer.place', { imageBase64, targetDocId: aiDocIdValue(doc.id), targetSelection: rect, strictTarget: true, layerType: hostLayerType() }, undefined, 'MJ_RETURN_FAILED');
  } catch (e) { throw hostError(hostErrText(e), 'MJ_RETURN_FAILED'); }
  const layerId = placed && placed.layerId !== undefined && placed.layerId !== null && placed.layerId !== '' ? placed.layerId : null;
  if (layerId === null) throw hostError('Photoshop 没有返回新图层编号，去 PS 里看一眼再决定要不要重传', 'MJ_RETURN_FAILED');
  // The name is a courtesy: the layer is there either way.
  await hostLinkBridge('ps.layer.properties', { docId: aiDocIdValue(doc.id), layerId, name: mjLayerName(label) }, 8000).catch(() => null);
  const answer = { docId: doc.id, docName: doc.name, layerId, width, height, rect };
  if (width > W || height > H) {
    answer.overflow = {
      image: iw + '×' + ih, placedAs: width + '×' + height,
      outside: width > W ? '左右各 ' + Math.round((width - W) / 2) + ' 像素在画布外' : '上下各 ' + Math.round((height - H) / 2) + ' 像素在画布外',
    };
  }
  return answer;
}

// The task card's "全部传回" of a Midjourney run: cell by cell; the first failure stops the
// rest and what was sent stays sent.
async function mjTransferTaskShots(task, indexes) {
  if (!task || task._mjSending) return;
  const shots = Array.isArray(task.shots) ? task.shots : [];
  const want = (Array.isArray(indexes) ? indexes : []).map(Number).filter((i) => Number.isInteger(i) && i >= 0 && i < shots.length);
  const cells = want.filter((i) => shots[i] && shots[i].imgId && (shots[i].done || shots[i].status === 'done'));
  if (!cells.length) { if (window.ERR) ERR.report('MJ_RETURN_FAILED', { message: '这一单没有画好的图可以传' }); return; }
  const id = task.id;
  const epoch = taskAccountEpoch;
  const prompt = String(task.prompt == null ? '' : task.prompt).slice(0, 40);
  task._mjSending = true;
  updateTask(id, { _mjSending: true });
  let sent = 0;
  let docName = '';
  try {
    for (const i of cells) {
      const label = (cells.length > 1 ? '第' + (i + 1) + '张 · ' : '') + prompt;
      let r;
      try { r = await mjTransferToPS(shots[i].imgId, label); } catch (e) {
        if (epoch !== taskAccountEpoch) return;
        const message = (sent ? '已经传好 ' + sent + ' 张，下一张没传成：' : '') + hostErrText(e);
        if (window.ERR) ERR.report(e && e.code === 'MJ_NO_DOCUMENT' ? 'MJ_NO_DOCUMENT' : 'MJ_RETURN_FAILED', { message });
        return;
      }
      if (epoch !== taskAccountEpoch) return;
      sent += 1;
      docName = r && r.docName ? r.docName : docName;
      const live = taskById(id);
      if (live) {
        const returned = Object.assign({}, live.mjReturned || {}, { [i]: r.layerId });
        live.mjReturned = returned;
        updateTask(id, { mjReturned: returned });
      }
    }
    UI.toast((cells.length > 1 ? '已传回 ' + sent + ' 张' : '已传回第 ' + (cells[0] + 1) + ' 张') + '到「' + (docName || 'Photoshop 当前文档') + '」，等比撑满画布', 'ok', 3200);
  } finally {
    const live = taskById(id);
    if (live && epoch === taskAccountEpoch) { live._mjSending = false; updateTask(id, { _mjSending: false }); }
  }
}
window.mjTransferTaskShots = mjTransferTaskShots;

wireRestModule('K4Midjourney', () => ({
  addTask: (task) => addTask(task),
  // Taking a number uses it up: two runs started together must not share one.
  nextId: () => ++taskSeq,
  updateTask: (id, patch) => updateGenerationTask(id, patch),
  findTask: (id) => taskById(id),
  listTasks: () => taskList.filter((t) => t && t.kind === 'midjourney'),
  persist: (task) => cachePersistTask(task),
  placeholder: () => placeholderSVG(),
  openCard: (section) => Promise.resolve(navigateCard('midjourney', 0, { section: section || 'prompt' })).catch(reportLayoutFailure),
  openFolder: midjourneyOpenFolder,
  transfer: mjTransferToPS,
  toast: (text, level, ms) => hostServices.toast(text, level, ms),
  report: (code, message) => (window.ERR ? ERR.report(code || 'UI_ACTION_FAILED', { message: message || '' }) : null),
}), (mod) => {
  drawFaces('[data-mj-face]', (node) => mod.renderFace(node));
  // Task cards restored by the boot were drawn before the module could say which of them can
  // fetch their pictures again.
  for (const t of taskList) { if (t && t.kind === 'midjourney') { const card = taskCardEl(t.id); if (card) syncTaskActions(card, t); } }
});

// The course card: what the program adds to a question, and its Photoshop, alert and page
// services.
function teachAutoContext() {
  const out = { appVersion: window.K4_VERSION ? String(K4_VERSION.app || '') : '' };
  try { if (window.K4Feedback && typeof K4Feedback.diagnosticsText === 'function') out.diagnostics = String(K4Feedback.diagnosticsText() || ''); } catch (_) {}
  const parts = [];
  const current = typeof presetTitleNow === 'function' ? presetTitleNow() : '';
  if (current) parts.push('当前预设：' + current);
  const last = taskList.find((t) => t && t.kind === 'generation');
  const lastText = last ? [last.presetTitle, last.sub].map((v) => String(v || '').trim()).filter(Boolean).join(' · ') : '';
  if (lastText) parts.push('最近一次生成：' + lastText);
  if (parts.length) out.preset = parts.join('；').slice(0, 500);
  return out;
}
// The selection, or the whole canvas, as the reference images take it but without the
// anti-cut padding.
async function teachCaptureSelection() {
  try {
    const d = await hostLinkBridge('ps.selection.capture', { allowFullCanvas: true, antiMode: 0, maxResolution: typeof captureMaxEdge === 'function' ? captureMaxEdge() : 2048 }, 0, 'TEACH_CAPTURE_FAILED');
    return { imageBase64: String((d && d.imageBase64) || ''), mime: String((d && d.mime) || '') || 'image/png' };
  } catch (e) {
    throw hostError(hostErrText(e), 'TEACH_CAPTURE_FAILED');
  }
}
wireRestModule('K4Teach', () => ({
  navigate: (section) => Promise.resolve(navigateCard('teach', 0, { section })).catch(reportLayoutFailure),
  selectTab: teachSelectTab,
  isOpen: teachIsOpen,
  onVisibility: teachOnVisibility,
  login: openAccountSettings,
  bridge: (action, params, timeoutMs) => hostLinkBridge(action, params, timeoutMs),
  toast: (text, kind) => hostServices.toast(text, kind),
  notify: (title, text) => (window.ERR ? ERR.report('TEACH_NEW_QUESTION', { message: String(title) + '：' + String(text == null ? '' : text).slice(0, 80) }) : null),
  report: cardReporter('授课卡：'),
  autoContext: teachAutoContext,
  captureSelection: teachCaptureSelection,
  openExternal: (url) => (window.uiwin && typeof uiwin.openExternalUrl === 'function' ? uiwin.openExternalUrl(url) : false),
}), (mod) => drawFaces('[data-teach-face]', (node) => mod.renderFace(node)));

wireRestModule('K4PosterBoard', () => ({
  isDebugOn: () => settingsRuntime.debugMode === true,
  // The selection, or the whole canvas without one.
  captureSelection: () => hostLinkBridge('ps.selection.capture', { allowFullCanvas: true }),
  report: (e) => (window.ERR ? ERR.report((e && e.code) || 'UI_ACTION_FAILED', { message: hostErrText(e) }) : null),
  confirm: (text) => hostServices.confirm({ title: '海报面板', body: text }),
}));

// ── Set-up and onboarding ─────────────────────────────────────────────────────────
// Where the set-up centre sends the user: zone 3 is the assistant's connection, zone 1 the
// storage section (checkpoint capacity lives there), zone 0 the own-key section.
function openSetupSettings(zone) {
  const z = Number(zone) || 0;
  if (z === 3) return navigateCard('assistant', 1);
  if (z === 1) return navigateCard('settings', 3, { section: 'storage' });
  return navigateCard('settings', z, z === 0 ? { section: 'own' } : {});
}

// The onboarding guide changes settings only through here: keys the settings know, checked
// all before any is changed.
function onboardingApplySettings(patch) {
  const p = patch && typeof patch === 'object' ? patch : {};
  const keys = Object.keys(p);
  for (const k of keys) {
    if (!Object.prototype.hasOwnProperty.call(SETTINGS_DEFAULTS, k)) throw hostError('引导不能改这一项：' + k, 'ONBOARDING_ACTION_FAILED');
  }
  const before = { provider: settingsRuntime.provider, otherConnection: settingsRuntime.otherConnection };
  for (const k of keys) {
    settingsRuntime[k] = JSON.parse(JSON.stringify(p[k] === undefined ? null : p[k]));
    if (SECRET_SETTING_KEYS.includes(k) && settingsVault && typeof settingsVault.markEdited === 'function') settingsVault.markEdited(k);
  }
  if (before.provider !== settingsRuntime.provider || before.otherConnection !== settingsRuntime.otherConnection) {
    if (window.K4ProviderConnections) Object.assign(settingsRuntime, K4ProviderConnections.migrate(settingsRuntime, null));
    aiRuntime.endpoint = '';
  }
  settingsSave();
  syncSettingControls(keys);
  if (window.K4ProviderSettings && typeof K4ProviderSettings.changed === 'function') { try { K4ProviderSettings.changed(); } catch (_) {} }
  return { ok: true, changed: keys };
}
function onboardingRuntimeOptions() {
  return { returnGroupColor: returnAppearanceChoices(), soundSuccess: soundChoices('success') };
}
if (window.K4Onboarding) {
  wireModule('K4Onboarding', () => ({
    settings: () => settingsRuntime,
    applySettings: onboardingApplySettings,
    runtimeOptions: onboardingRuntimeOptions,
    defaults: () => JSON.parse(JSON.stringify(SETTINGS_DEFAULTS)),
  }));
}
// After the onboarding: the set-up boot may open it at once.
if (window.K4Setup) {
  wireModule('K4Setup', () => ({
    openEmbedded: () => navigateCard('settings', 0, { section: 'photoshop' }),
    providerConfigured: () => (typeof aiProviderReady === 'function' ? !!aiProviderReady() : false),
    openProvider: () => openSetupSettings(0),
    openAssistant: () => openSetupSettings(3),
    openGuide: () => K4Manual.open('start'),
    autoOpen: setupAutoOpen,
  }), (mod) => {
    if (typeof mod.boot !== 'function') return;
    afterFirstScreen(() => Promise.resolve().then(() => mod.boot()).catch((e) => { if (window.ERR) ERR.report('SETUP_OPERATION_FAILED', { message: hostErrText(e) }); }));
  });
}

// Runs `fn` once this page has loaded and drawn the frame after: the set-up window opened
// while the page's last scripts still ran took the main loop and the processor from them, and
// the main card came up late under it. A page that draws no frame (hidden) runs it a second
// after its load.
function afterFirstScreen(fn) {
  let done = false;
  const run = () => { if (!done) { done = true; fn(); } };
  const loaded = () => {
    setTimeout(run, 1000);
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(run, 0));
  };
  if (document.readyState === 'complete') loaded();
  else window.addEventListener('load', loaded, { once: true });
}

// ── Modules whose scripts load after this one ─────────────────────────────────────
// Wired once every script of the page ran, the page's rest included.
afterPageScripts(() => {
  try { wireProjectSchedule(); } catch (e) { console.warn('[日程] 接线失败：' + hostErrText(e)); }
  if (window.K4HistoryPrompts && typeof K4HistoryPrompts.configure === 'function') {
    try { K4HistoryPrompts.configure({ apply: historyReuseApply }); } catch (e) { console.warn('[历史] 复用接线失败：' + hostErrText(e)); }
  }
});

// ── Account switch: one ordered sequence ──────────────────────────────────────────
// Its first half is registered with the settings (part 10) for the capture phase, so it runs
// before every module's own listener on the window; its second half listens in the bubble
// phase from here, so it runs after the listeners of the modules loaded before this script
// (the background manager and the presets drop their work in flight there). Free placement
// rebinds in its own listener (its script loads after this one).
let accountSwitchSeq = 0;
let accountSwitchCurrent = () => false;
function accountSwitchSafe(label, fn) {
  try { return fn(); } catch (e) { console.warn('[换账号] ' + label + '：' + hostErrText(e)); return undefined; }
}
function accountSwitchDetailOpen() { return !!(detailEl && detailEl.classList.contains('show')); }
function accountSwitchRefillDetail() {
  if (!accountSwitchDetailOpen() || typeof fillDetailBody !== 'function') return;
  accountSwitchSafe('三级重填', () => fillDetailBody(false, 0));
}
// Step 3: nothing of the old account keeps running or stays clickable.
function accountSwitchTasks() {
  taskAccountEpoch += 1;
  const old = taskList.slice();
  taskList = [];
  const ai = window.uiwin && uiwin.ai && typeof uiwin.ai.cancel === 'function' ? uiwin.ai : null;
  const stop = (m, id) => { if (m && typeof m.cancel === 'function' && id) { try { Promise.resolve(m.cancel(id)).catch(() => {}); } catch (_) {} } };
  for (const t of old) {
    if (!t) continue;
    t.cancelRequested = true;
    if (!aiTaskIsTerminal(t)) {
      const id = settingsText(t.taskId || t.id);
      if (taskWasWorkflow(t)) stop(window.K4Workflows, id);
      else stop(ai, id);
      stop(window.K4QwenMode, id);
    }
    if (t.timer) { clearTimeout(t.timer); t.timer = null; }
    if (window.IMG && typeof IMG.releaseMany === 'function') { try { IMG.releaseMany(taskImageIds(t)); } catch (_) {} }
    if (window.K4Tween && typeof K4Tween.dropTask === 'function') { try { K4Tween.dropTask(t); } catch (_) {} }
  }
  for (const id of Object.keys(aiRuntime.activeTasks)) {
    stop(ai, id);
    delete aiRuntime.activeTasks[id];
    aiSessionSecrets.delete(id);
  }
  if (typeof colorMenuClose === 'function') accountSwitchSafe('颜色菜单', () => colorMenuClose());
  for (const card of taskCardEls()) card.remove();
  tcur = 0;
  Object.assign(aiRuntime, { currentTaskId: '', outputs: [], queue: [], activeTasks: Object.create(null), running: false, capture: null, captureSnapshot: null });
  // The program's files of the old account's captures go with its runs.
  if (window.uiwin && uiwin.link && typeof uiwin.link.releaseAllCaptures === 'function') accountSwitchSafe('抓图文件', () => uiwin.link.releaseAllCaptures());
  setTasks();
}
// Steps 1, 2, 3 and 5 (capture phase).
function accountSwitch(event) {
  const seq = ++accountSwitchSeq;
  // 1. Nothing already under way for the old account may still deliver.
  cardRouteEpoch += 1;
  cardNavRequest += 1;
  detailFillSeq += 1;
  if (window.UISelect && typeof UISelect.close === 'function') accountSwitchSafe('下拉菜单', () => UISelect.close({ focus: false }));
  const body = document.getElementById('dcBody');
  if (body) {
    if (window.K4CardArchitecture && typeof K4CardArchitecture.reset === 'function') accountSwitchSafe('三级重置', () => K4CardArchitecture.reset(body));
    delete body.dataset.cardRoute;
    delete body.dataset.settingsScope;
  }
  taskSourcePending.clear();
  // 2. The new account's settings (this raises the settings epoch).
  settingsOnStorageContext(event);
  const scope = settingsStorageKey();
  const epoch = settingsContextEpoch;
  accountSwitchCurrent = () => seq === accountSwitchSeq && epoch === settingsContextEpoch && scope === settingsStorageKey();
  // 3. Tasks.
  accountSwitchSafe('任务', accountSwitchTasks);
  // 5. The generation's temporary values, well before the preset rebind: the new account's
  // prompt box content wins.
  accountSwitchSafe('生成临时值', aiReloadTempCacheForAccount);
}
// Steps 4, 6, 7 and 8 (bubble phase).
function accountSwitchAfterModules() {
  const seq = accountSwitchSeq;
  const current = accountSwitchCurrent;
  if (!current()) return;
  // 4.
  if (window.BG && typeof BG.rebindStorage === 'function') {
    const failed = (e) => console.warn('[背景] 换账号后重载失败：' + hostErrText(e));
    try { Promise.resolve(BG.rebindStorage()).catch(failed); } catch (e) { failed(e); }
  }
  // 6.
  if (window.PRESETUI && typeof PRESETUI.rebindStorage === 'function') {
    let rebound;
    try { rebound = Promise.resolve(PRESETUI.rebindStorage()); } catch (e) { rebound = Promise.reject(e); }
    rebound.then(() => {
      if (current() && cur === CARD_PRESETS && accountSwitchDetailOpen()) accountSwitchRefillDetail();
    }).catch((e) => { if (!(e && e.code === 'BACKUP_ACCOUNT_CHANGED')) console.warn('[预设] 换账号后预设卡没重建：' + hostErrText(e)); });
  }
  // 7.
  queueMicrotask(() => {
    if (!current()) return;
    for (const draw of [
      typeof renderGenerationCardFields === 'function' ? renderGenerationCardFields : null,
      typeof renderSettingsCardFields === 'function' ? renderSettingsCardFields : null,
      typeof renderEnginesCardFields === 'function' ? renderEnginesCardFields : null,
    ]) if (draw) accountSwitchSafe('卡面', draw);
    const zones = Array.isArray(ZONE_SETS[cur]) ? ZONE_SETS[cur].length : 0;
    zoneSel = Math.max(0, Math.min(zoneSel, Math.max(0, zones - 1)));
    if (typeof fillZonesNow === 'function') accountSwitchSafe('二级', fillZonesNow);
    if (cur !== CARD_PRESETS) accountSwitchRefillDetail();
  });
  // 8. After the current task: the new account's task cards from the cache.
  setTimeout(() => {
    if (seq !== accountSwitchSeq || typeof cacheRestoreTasks !== 'function') return;
    Promise.resolve().then(() => cacheRestoreTasks()).catch((e) => console.warn('[任务] 换账号后没恢复任务卡：' + hostErrText(e)));
  }, 0);
}
window.addEventListener('lumivander:storage-context', accountSwitchAfterModules);

// The assistant's analysis takes a picture as its type and base64 text; the tools hold blobs.
async function assistantImageOf(blob) {
  if (blob && typeof blob.base64 === 'string') return blob;
  return { mime: blob.type || 'image/png', base64: bytesToBase64(new Uint8Array(await blob.arrayBuffer())) };
}

// The creative tools' host: captures, open-document checks, new documents and placing go
// over the Photoshop link; analysis goes to the assistant; runs go through the one generation
// funnel without automatic return, asking the creative price question when the run is priced.
function creativeToolsHost() {
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const failOf = (m, code) => Object.assign(new Error(str(m) || '执行失败'), { code: code || 'CREATIVE_TOOL_FAILED' });
  async function link(action, params) {
    const r = await linkOnce(action, params);
    if (!r || r.ok !== true) throw failOf(str(r && r.error) || '执行失败', str(r && r.code) || 'CREATIVE_TOOL_FAILED');
    return r.data && typeof r.data === 'object' ? r.data : {};
  }
  const blobOf = (base64, mime) => {
    const t = str(base64);
    const raw = atob(/^data:/i.test(t) ? t.slice(t.indexOf(',') + 1) : t);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return new Blob([bytes], { type: mime || 'image/png' });
  };
  const b64 = (blob) => K4CreativeMedia.base64(blob);
  return {
    models: () => (typeof aiModelOptions === 'function' ? aiModelOptions() : []),
    confirm: (req) => hostServices.confirm(req),
    toast: (text, level, ms) => hostServices.toast(text, level, ms),
    presetIds: () => (window.PRESETS && typeof PRESETS.presets === 'function' ? PRESETS.presets().map((p) => p.id) : null),
    async savePreset(preset) {
      const P = window.PRESETS;
      if (!P || typeof P.savePreset !== 'function') throw failOf('预设库还没准备好');
      const saved = await P.savePreset(Object.assign({ category: P.TOOL_ID }, preset));
      return saved.id;
    },
    async capture() {
      const d = await link('ps.selection.capture', { allowFullCanvas: true, maxResolution: 999999 });
      const snap = aiCaptureSnapshot(d, 0);
      const image = str(d.sourceImageBase64) || str(d.imageBase64) || str(d.inputImageBase64);
      if (!snap || snap.docId === undefined || snap.docId === null || !snap.selection || !image) throw failOf('缺少 Photoshop 来源区域');
      return { blob: blobOf(image, str(d.mime) || 'image/png'), target: { docId: Number(snap.docId), docName: str(snap.docName), docWidth: Number(d.docWidth) || undefined, docHeight: Number(d.docHeight) || undefined, selection: snap.selection } };
    },
    async analyze(req) {
      const A = window.K4AssistantPanel;
      const fn = A && (req.image ? A.analyzeImage : A.analyzeText);
      if (typeof fn !== 'function') throw failOf('智能助手还没准备好，稍后再试');
      const r = await (req.image ? fn.call(A, req.text, await assistantImageOf(req.image), { system: req.system }) : fn.call(A, req.text, { system: req.system }));
      return r && typeof r === 'object' ? r : { text: str(r) };
    },
    async generate(r) {
      await workspaceTermsGate();
      r.check();
      const job = r.job;
      const taskId = aiNewTaskId('creative');
      await r.setTaskId(taskId);
      const input = await b64(r.input.full);
      const refImages = [];
      for (const a of r.references) refImages.push({ imageBase64: await b64(a.full), mime: a.mime || 'image/png', name: a.name, label: a.name });
      r.check();
      const rt = aiRuntime;
      const t = job.capture && job.capture.target;
      const aspect = job.mode === 'poster' && job.output ? K4CreativeCore.generationAspect(job.output.width, job.output.height) : job.settings.aspect;
      const req = Object.assign({}, rt, aiWorkflowSnapshot(), {
        taskId, presetTitle: job.title, prompt: job.prompt, batch: job.batch, model: job.settings.model || rt.model, size: job.settings.size, aspectRatio: aspect,
        antiMode: 0, autoReturn: false, refImages, referenceAssets: undefined, preserveGeneratedAppearance: true, skipCheckpoint: !t, capture: null,
        captureSnapshot: {
          docId: t ? t.docId : null, docName: t ? t.docName : '', selection: t ? t.selection : null, docWidth: t && t.docWidth, docHeight: t && t.docHeight,
          imageBase64: input, inputImageBase64: input, sourceImageBase64: input, mime: r.input.mime || 'image/png', width: r.input.width, height: r.input.height, antiMode: 0, capturedAt: Date.now(),
        },
      });
      for (const k of ['activeTasks', 'logs', 'queue', 'outputs', 'errors']) delete req[k];
      if (rt.apiKey && typeof aiSessionSecrets !== 'undefined') aiSessionSecrets.set(taskId, str(rt.apiKey));
      const result = await aiGenerateNow(req, {
        autoReturn: false, guard: () => r.check(),
        confirm: async (estimate) => {
          const points = estimate && typeof estimate === 'object' ? estimate.points : estimate;
          if (!points) return true;
          return r.outside(() => hostServices.confirm({ title: '确认创作生成', body: job.title + ' · ' + job.batch + ' 张 · ' + points + ' 积分', detail: billingNoRefundText(points), confirm: '确认并生成', cancel: '取消' }));
        },
      });
      const task = taskById(taskId);
      if (task) { try { historyRecordTask(task); } catch (_) { /* the history catches up */ } }
      const res = result && typeof result === 'object' ? result : {};
      const imgs = (Array.isArray(res.results) ? res.results : []).filter((x) => x && x.imgId);
      if (!imgs.length) throw failOf(str(res.error) || '没有返回可用图像', res.code);
      const out = [];
      for (const x of imgs) out.push(await (await fetch(await IMG.fullUrl(x.imgId))).blob());
      return out;
    },
    cancel: (taskId) => aiCancelTask(taskId),
    async validateTarget(target) {
      const d = await link('ps.doc.listOpen', {});
      const docs = Array.isArray(d.documents) ? d.documents : [];
      const ok = docs.some((x) => Number(x.docId) === Number(target.docId) && (!target.docName || str(x.docName) === str(target.docName))
        && (!target.docWidth || Number(x.width) === Number(target.docWidth)) && (!target.docHeight || Number(x.height) === Number(target.docHeight)));
      if (!ok) throw failOf('原 Photoshop 文档未打开或尺寸已变化，请核对原文档');
      return true;
    },
    createDocument: (o) => link('ps.doc.create', { width: o.width, height: o.height, dpi: o.dpi, title: o.title, requestId: o.requestId }),
    async transfer(asset, target) {
      const layerType = (typeof settingsRuntime !== 'undefined' && settingsRuntime && str(settingsRuntime.layerType)) || 'smartObject';
      return link('ps.layer.place', { imageBase64: await b64(asset.full), targetDocId: target.docId, targetSelection: target.selection, strictTarget: true, layerType });
    },
  };
}
wireRestModule('K4CreativeTools', () => creativeToolsHost());
