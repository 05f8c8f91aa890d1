// The main page's glue of the provider block (jsdom, the real main script): the slot editor
// refusing to hide the last model, the next-provider shortcut wrapping, slot labels in the
// provider select, and the custom-channel profile box (first use stores nothing, no switch
// before the vault has answered, a switch swaps the whole connection).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, tick, until, START_COMMANDS } from './lib/page.mjs';
afterEach(closeAllPages);
const plain = (v) => JSON.parse(JSON.stringify(v));

const TAIL = `window.__k4 = { runtime: () => aiRuntime, vault: () => settingsVault };
  window.__toasts = [];
  UI.toast = (text, level, ms) => { window.__toasts.push([String(text), level, ms]); };`;

async function settingsPage(handlers = {}) {
  const p = mainPage({ tail: TAIL, before: (w) => { w.K4_NO_AUTO_REFRESH = true; }, handlers: { ...START_COMMANDS, ...handlers } });
  const w = p.window;
  await w.navigateCard('settings', 0, {});
  await until(() => w.document.querySelector('[data-provider-test]'));
  const zone = w.document.getElementById('settingsZone');
  return { ...p, w, $: (s) => zone.querySelector(s), $$: (s) => [...zone.querySelectorAll(s)] };
}
const change = (w, el) => el.dispatchEvent(new w.Event('change', { bubbles: true }));

test('slot editor: hiding the last visible model is refused and its switch stays ticked', async () => {
  const p = await settingsPage();
  const w = p.w;
  w.settingsRuntime.provider = 'other';
  w.settingsRuntime.otherUrl = 'https://relay.test';
  w.settingsRuntime.otherKey = 'k';
  w.K4ProviderModels.save('other', ['m-image-1', 'm-image-2']);
  w.settingsSave();
  const fold = p.$('[data-compute-slot-editor]');
  fold.open = true;
  w.computeSlotEditorPaint();
  const boxes = () => p.$$('[data-compute-model-show]');
  assert.deepEqual(boxes().map((b) => b.dataset.computeModelShow), ['m-image-1', 'm-image-2']);
  boxes()[0].checked = false;
  change(w, boxes()[0]);
  assert.deepEqual(JSON.parse(JSON.stringify(w.settingsRuntime.computeModelPrefs.other.hidden)), ['m-image-1']);
  const last = boxes().find((b) => b.dataset.computeModelShow === 'm-image-2');
  last.checked = false;
  change(w, last);
  assert.equal(last.checked, true, 'the refused switch is ticked again');
  assert.deepEqual(plain(w.__toasts.at(-1)), ['至少要露出一个模型', 'warn', 2600]);
  assert.deepEqual(JSON.parse(JSON.stringify(w.settingsRuntime.computeModelPrefs.other.hidden)), ['m-image-1']);

  const name = p.$('[data-compute-slot-name]');
  name.value = '我的中转';
  change(w, name);
  assert.equal(w.computeSlotLabel('other'), '我的中转（Others · 其他）');
  const option = p.$('select[data-setting="provider"] option[value="other"]');
  assert.equal(option.textContent, '我的中转（Others · 其他）');
  assert.equal(w.aiTaskChannelText({ connectionSlot: 'other', provider: 'other', model: 'm-image-2' }), '我的中转 · m-image-2');
});

test('the next-provider shortcut follows the stored order and wraps from the last slot to the first', async () => {
  const p = await settingsPage();
  const w = p.w;
  w.settingsRuntime.computeSlotOrder = ['grs', 'other', 'other', 'x'];
  w.settingsRuntime.provider = 'momo';
  w.settingsSave();
  assert.deepEqual(JSON.parse(JSON.stringify(w.computeSlotOrderList())), ['grs', 'other', 'aji', 'momo']);
  assert.equal(w.providerCycleByShortcut(), true);
  assert.equal(w.settingsRuntime.provider, 'grs', 'the last slot wraps to the first');
  assert.match(w.__toasts.at(-1)[0], /^已切到「GRS」/);
  assert.equal(w.providerCycleByShortcut(), true);
  assert.deepEqual([w.settingsRuntime.provider, w.settingsRuntime.otherConnection], ['other', 'custom']);
  assert.equal(p.$('select[data-setting="provider"]').value, 'other');
});

test('profiles: first use shows the host and stores nothing; a switch swaps address, key, protocol and models', async () => {
  const stored = {};
  const p = await settingsPage({
    secret_get: (a) => ({ ok: true, value: stored[a.name] ?? null }),
    secret_set: (a) => { stored[a.request.name] = a.request.value; return { ok: true }; },
    secret_remove: (a) => { delete stored[a.name]; return { ok: true }; },
  });
  const w = p.w;
  await until(() => w.__k4.vault() && w.__k4.vault().isLoaded('otherProfileKeys'));
  w.settingsRuntime.provider = 'other';
  w.settingsRuntime.otherUrl = 'https://relay-one.test:8443';
  w.settingsRuntime.otherKey = 'key-one';
  w.settingsRuntime.otherProtocol = 'openai';
  w.K4ProviderModels.save('other', ['one-image']);
  w.settingsSave();
  w.otherProfilesPaint();
  const box = p.$('[data-other-profiles]');
  assert.deepEqual(p.$$('[data-other-profile-select] option').map((o) => o.textContent), ['relay-one.test:8443']);
  assert.deepEqual(JSON.parse(JSON.stringify(w.settingsRuntime.otherProfiles)), [], 'drawing stores nothing');
  assert.equal(box.querySelector('[data-other-profile-delete]').disabled, true);

  box.querySelector('[data-other-profile-new]').dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
  assert.equal(w.settingsRuntime.otherProfiles.length, 2);
  // Edits now change the new profile.
  w.settingsRuntime.otherUrl = 'https://relay-two.test';
  w.settingsRuntime.otherKey = 'key-two';
  w.settingsRuntime.otherProtocol = 'gemini';
  w.K4ProviderModels.save('other', ['two-image', 'two-chat']);
  w.settingsSave();
  const select = p.$('[data-other-profile-select]');
  select.value = 'p1';
  change(w, select);
  assert.deepEqual([w.settingsRuntime.otherUrl, w.settingsRuntime.otherKey, w.settingsRuntime.otherProtocol], ['https://relay-one.test:8443', 'key-one', 'openai']);
  assert.deepEqual(JSON.parse(JSON.stringify(w.K4ProviderModels.modelsFor('other'))), ['one-image']);
  await until(() => stored.otherProfileKeys);
  const keys = JSON.parse(stored.otherProfileKeys);
  assert.deepEqual(Object.values(keys).sort(), ['key-one', 'key-two'], 'both keys are in the vault');
  assert.equal(w.settingsRuntime.otherProfileKeys.length > 0, true);
  assert.ok(!w.localStorage.getItem(Object.keys(w.localStorage).find((k) => k.endsWith('k4.settings.v1')) || 'none')?.includes('key-two'), 'no key in page storage');
});

test('profiles: before the vault has answered, a switch is refused with the waiting toast', async () => {
  const p = await settingsPage({ secret_get: () => new Promise(() => {}) });
  const w = p.w;
  w.settingsRuntime.provider = 'other';
  w.settingsSave();
  w.otherProfilesPaint();
  assert.match(p.$('[data-other-profiles]').textContent, /Key 读取中…读完就能切换方案/);
  assert.equal(w.otherProfilesRun((s) => w.K4OtherProfiles.saveAs(s, '')), null);
  assert.deepEqual(plain(w.__toasts.at(-1)), ['Key 还在从本机安全存储读取，稍等一下再切换方案', 'info', 3000]);
  assert.deepEqual(JSON.parse(JSON.stringify(w.settingsRuntime.otherProfiles)), []);
});
