// The main page's cloud-backup host: what a backup from another computer may change here.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages } from './lib/page.mjs';
afterEach(closeAllPages);

const TAIL = 'window.__host = cloudBackupHost(); window.__settings = () => settingsRuntime; window.__storageKey = () => settingsStorageKey();';

test('a backup from another computer keeps this machine\'s shortcuts, theme, positions and keys', () => {
  const { window: w } = mainPage({ tail: TAIL });
  const s = w.__settings();
  Object.assign(s, { generationShortcut: 'Ctrl+Enter', freeMode: true, themeAccent: '#ff0000', workspacePosition: { x: 3 }, topmostFollowPs: false, ajiKey: 'sk-local', comfyKey: '' });
  const before = { backendUrl: s.backendUrl };
  w.__host.applySettings({
    generationShortcut: 'Alt+1', freeMode: false, themeAccent: '#00ff00', workspacePosition: { x: 99 }, topmostFollowPs: true,
    ajiKey: 'sk-from-cloud', backendUrl: 'http://elsewhere.example', comfyUrl: 'http://10.0.0.2:8188', notASetting: 1,
  });
  assert.equal(s.generationShortcut, 'Ctrl+Enter');
  assert.equal(s.freeMode, true);
  assert.equal(s.themeAccent, '#ff0000');
  assert.equal(s.workspacePosition.x, 3);
  assert.equal(s.topmostFollowPs, false);
  assert.equal(s.ajiKey, 'sk-local');
  assert.equal(s.backendUrl, before.backendUrl);
  assert.equal(s.comfyUrl, 'http://10.0.0.2:8188');
  assert.equal('notASetting' in s, false);
  const stored = JSON.parse(w.localStorage.getItem(w.__storageKey()));
  for (const k of ['ajiKey', 'comfyKey', 'generationShortcut', 'themeAccent', 'freeMode']) assert.equal(k in stored, false, k + ' stored');
  assert.equal(stored.comfyUrl, 'http://10.0.0.2:8188');
  const snap = w.__host.getSettings();
  assert.equal('ajiKey' in snap, false);
  assert.equal(typeof snap.savedAt, 'number');
});

test('applySecrets with only comfyKey leaves the other keys and announces the restore', () => {
  const { window: w } = mainPage({ tail: TAIL });
  const s = w.__settings();
  Object.assign(s, { ajiKey: 'sk-a', comfyKey: '' });
  let heard = 0;
  w.addEventListener('lumivander:secrets-restored', () => heard++);
  w.__host.applySecrets({ comfyKey: 'ck' });
  assert.equal(s.ajiKey, 'sk-a');
  assert.equal(s.comfyKey, 'ck');
  assert.equal(heard, 1);
  assert.equal(w.__host.getSecrets().comfyKey, 'ck');
  assert.deepEqual(JSON.parse(JSON.stringify(w.__host.getAssistantPresets())), []);
});
