/* Wires K4ProviderSettings to the main script's settings runtime (the record, the generation
 * runtime, reading the page's fields, the line race, saving with keys, the confirmation
 * dialog). Loaded after the main script, whose host function it takes. */
(function (root) {
  'use strict';
  const P = root.K4ProviderSettings;
  if (!P || typeof root.providerSettingsHost !== 'function') return;
  P.configure(root.providerSettingsHost());
})(typeof window !== 'undefined' ? window : globalThis);
