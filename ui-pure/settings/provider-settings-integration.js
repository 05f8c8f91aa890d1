/* Wires K4ProviderSettings to the main script's settings runtime: the record, the generation
 * runtime, reading the page's fields, the line race, saving (keys included) and the
 * confirmation dialog. Loaded after the main script, whose functions it names. */
(function (root) {
  'use strict';
  const P = root.K4ProviderSettings;
  if (!P || typeof root.settingsRuntime === 'undefined' && typeof settingsRuntime === 'undefined') return;
  const secretKeys = typeof SECRET_SETTING_KEYS !== 'undefined' ? SECRET_SETTING_KEYS : [];

  P.configure({
    settings: () => settingsRuntime,
    runtime: () => aiRuntime,
    read: (container) => settingsReadFields(container),
    raceLines: () => providerLinesMaybeRace(true),
    // Resolves once the vault holds the changed keys, so an adopted address never leaves the
    // old service's key stored behind it.
    apply: async (patch) => {
      Object.assign(settingsRuntime, patch || {});
      for (const k of Object.keys(patch || {})) {
        if (secretKeys.includes(k) && settingsVault && typeof settingsVault.markEdited === 'function') settingsVault.markEdited(k);
        syncSettingControl(k);
      }
      await settingsSave();
    },
    confirm: (spec) => new Promise((resolve) => {
      if (!root.UI || typeof root.UI.dialog !== 'function') { resolve(false); return; }
      let settled = false;
      const done = (v) => { if (!settled) { settled = true; resolve(v); } };
      root.UI.dialog({ level: 'info', title: spec.title, body: spec.body, detail: spec.detail, confirm: '采用地址', cancel: '取消', onConfirm: () => done(true), onCancel: () => done(false), onClose: () => done(false) });
    }),
    openExternal: (url) => (root.uiwin && typeof root.uiwin.openExternalUrl === 'function' ? root.uiwin.openExternalUrl(url) : false),
  });
})(typeof window !== 'undefined' ? window : globalThis);
