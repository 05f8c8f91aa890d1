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

// The preset card starts its store and draws the silhouette with the main script's preset
// zone as its second level; an account switch rebinds the store first (its own listener)
// and then rebuilds the card for the new account.
wireModule('PRESETUI', () => ({
  openZone: () => openPresetZone('list'),
  closeZone: () => { if (typeof closeZones === 'function') closeZones(); },
  toast: hostServices.toast,
  confirm: hostServices.confirm,
}), (ui) => {
  Promise.resolve(ui.init()).catch((e) => console.warn('[预设] 预设卡没起来：' + (e && e.message ? e.message : e)));
  window.addEventListener('lumivander:storage-context', () => {
    Promise.resolve(ui.rebindStorage()).catch((e) => { if (!(e && e.code === 'BACKUP_ACCOUNT_CHANGED')) console.warn('[预设] 换账号后预设卡没重建：' + (e && e.message ? e.message : e)); });
  });
});
