// The account cloud backup on the real preset store and backup store (fake-indexeddb), with a
// recording stand-in for the service's sync routes and a vault keyed by scope and name.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, readUi } from './lib/page.mjs';
import { presetPage } from './lib/preset-page.mjs';

afterEach(() => closeAllPages());
const plain = (v) => JSON.parse(JSON.stringify(v));

async function setup({ answers = [], vaultFail = () => false, cloudKeys = {} } = {}) {
  const p = presetPage();
  const w = p.window;
  w.eval(readUi('settings/account-backup-store.js'));
  w.eval(readUi('settings/cloud-backup.js'));
  const calls = [];
  const svc = {
    net: true, quota: false, cloud: null,
    state() { return { signedIn: true, account: { id: 'alice' }, sessionVersion: 1, deviceId: 'this-pc' }; },
    onChange() { return () => {}; },
    async syncBackup(manifest) { calls.push(['sync', plain(manifest)]); if (!this.net) throw Object.assign(new Error('连不上服务器'), { code: 'BACKEND_UNREACHABLE' }); if (this.quota) throw Object.assign(new Error('超过额度'), { code: 'BACKUP_QUOTA_EXCEEDED' }); this.cloud = plain(manifest); return { ok: true }; },
    async backupInfo() { calls.push(['info']); return { backup: null }; },
    async readBackup() { return { manifest: this.cloud }; },
    async deleteBackup() { calls.push(['delete']); if (!this.net) throw new Error('连不上服务器'); this.cloud = null; return { ok: true }; },
    async listCloudSecrets() { return { secrets: Object.keys(cloudKeys).map((name) => ({ name })) }; },
    async restoreCloudSecret(name) { return { value: cloudKeys[name] }; },
    async syncSecret(name, value) { calls.push(['secret', name, value]); return { ok: true }; },
  };
  const vault = new Map();
  let writes = 0;
  const secrets = {
    async get(name, scope) { return { ok: true, value: vault.has(scope + ':' + name) ? vault.get(scope + ':' + name) : null }; },
    async set({ name, value, scope }) { writes++; if (vaultFail(writes, name)) return { ok: false, code: 'SECRET_VAULT_WRITE_FAILED' }; vault.set(scope + ':' + name, value); return { ok: true }; },
    async remove(name, scope) { vault.delete(scope + ':' + name); return { ok: true }; },
  };
  const asked = [];
  const queue = answers.slice();
  let settings = { theme: 'dark', uiScale: 100 };
  const applied = [];
  const host = {
    backend: svc, secrets,
    online: () => svc.net,
    confirm: async (d) => { asked.push(d.title); return queue.length ? queue.shift() : true; },
    getSettings: () => ({ ...settings, ajiKey: 'sk-should-not-leave', history: ['x'] }),
    applySettings: async (v) => { applied.push(plain(v)); if (v && v.explode) throw new Error('设置写不进去'); settings = plain(v); },
    getSecrets: () => ({}),
    applySecrets: (v) => applied.push(['secrets', plain(v)]),
  };
  await p.P.init();
  await w.K4CloudBackup.configure(host);
  return { ...p, B: w.K4CloudBackup, svc, calls, asked, vault, applied, scope: w.LUMIVANDER_STORAGE.namespaceId(), getSettings: () => settings };
}

test('a refused consent is never asked again by itself; reviewing it asks at the next upload', async () => {
  const { B, asked, calls } = await setup({ answers: [false] });
  let r = await B.upload();
  assert.equal(r.reason, 'consent');
  assert.equal(B.status().text, '已取消：你还没同意把数据传到云端。');
  r = await B.upload();
  assert.equal(asked.filter((t) => t === '开云备份前，请先看清楚').length, 1);
  assert.equal(calls.filter((c) => c[0] === 'sync').length, 0);
  await B.reviewConsent();
  r = await B.upload();
  assert.equal(r.ok, true);
  assert.equal(asked.filter((t) => t === '开云备份前，请先看清楚').length, 3, 'review shows the text, the upload asks once more');
});

test('the manifest as the service receives it carries no key, history or data address', async () => {
  const { B, P, calls } = await setup();
  await P.savePreset({ id: 'p_wf', title: 'wf', binding: { nodeId: '7', input: 'seed', key: 'seed' }, apiKey: 'sk-x', history: [1], img: 'data:image/png;base64,AA' });
  const r = await B.upload();
  assert.equal(r.ok, true, B.status().text);
  const sent = calls.find((c) => c[0] === 'sync')[1];
  const json = JSON.stringify(sent);
  assert.ok(!/"apiKey"|"history"|"data:|sk-should-not-leave|"ajiKey"/.test(json), json);
  assert.equal(sent.presets.find((x) => x.id === 'p_wf').binding.key, 'seed');
  assert.match(B.status().text, /^已保存云端最新一份备份（\d+ KB）。$/);
});

test('offline an automatic upload is marked pending and not retried; a quota error locks it until a manual one', async () => {
  const { B, svc, calls, window: w } = await setup();
  B.setPreferences({ enabled: true, choice: 'local', consent: true, consentAsked: true });
  svc.net = false;
  let r = await B.upload({ auto: true });
  assert.equal(r.code, 'BACKUP_OFFLINE');
  assert.equal(B.preferences().pendingUpload, true);
  svc.net = true;
  w.dispatchEvent(new w.Event('online'));
  assert.equal(B.status().text, '网络已恢复；有一份待上传备份，请在云备份页面点击上传确认。');
  r = await B.upload({ auto: true });
  assert.equal(r.reason, 'skipped');
  assert.equal(calls.filter((c) => c[0] === 'sync').length, 0, 'coming back online only informs');

  B.setPreferences({ pendingUpload: false });
  svc.quota = true;
  r = await B.upload({ auto: true });
  assert.equal(r.code, 'BACKUP_QUOTA_EXCEEDED');
  svc.quota = false;
  assert.equal((await B.upload({ auto: true })).reason, 'skipped');
  assert.equal((await B.upload()).ok, true);
  assert.equal(B.preferences().limitLocked, false);
  assert.equal((await B.upload({ auto: true })).ok, true);
});

test('a restore whose settings fail to apply rolls back to the restore point', async () => {
  const { B, P, svc, getSettings } = await setup();
  await P.savePreset({ id: 'p_local', title: 'local' });
  svc.cloud = { schema: 'lumivander-account-backup', version: 1, settings: { explode: true }, presets: [{ id: 'p_cloud', title: 'cloud' }], layout: { assets: [] } };
  const r = await B.restore();
  assert.equal(r.ok, false);
  assert.equal(r.message, '设置写不进去');
  assert.ok(P.presetById('p_local'), 'the local presets are back');
  assert.equal(P.presetById('p_cloud'), null);
  assert.equal(getSettings().theme, 'dark');
});

test('a key restore whose second vault write fails puts the first key\'s old value back', async () => {
  const { B, vault, scope, applied } = await setup({ vaultFail: (n) => n === 2, cloudKeys: { ajiKey: 'cloud-aji', momoKey: 'cloud-momo' } });
  vault.set(scope + ':ajiKey', 'old-aji');
  const r = await B.restoreKeys(true);
  assert.equal(r.ok, false);
  assert.equal(r.message, '保存 Key 到本机安全存储失败');
  assert.equal(vault.get(scope + ':ajiKey'), 'old-aji');
  assert.equal(vault.has(scope + ':momoKey'), false);
  assert.equal(applied.filter((a) => a[0] === 'secrets').length, 0, 'the session never saw the new keys');
});

test('revoking consent while offline leaves consent and the cloud copy unchanged', async () => {
  const { B, svc } = await setup();
  await B.upload();
  svc.net = false;
  const r = await B.revoke();
  assert.equal(r.ok, false);
  assert.equal(B.preferences().consent, true);
  assert.ok(svc.cloud, 'the cloud copy is still there');
});

test('signed in, the view offers no sign-in link; its other links follow the part shown and stand still while an action runs', async () => {
  const s = await setup({ answers: [new Promise(() => {})] });
  const w = s.window;
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  s.B.open(box, { section: 'preferences', showBack: false });
  const shown = () => [...box.querySelectorAll('[data-cloud-link]')].filter((b) => !b.hidden).map((b) => b.textContent);
  assert.deepEqual(shown(), ['API Key 同步设置', '备份与恢复记录']);
  const all = w.document.createElement('div');
  w.document.body.appendChild(all);
  s.B.open(all, { section: 'all', showBack: false });
  assert.deepEqual([...all.querySelectorAll('[data-cloud-link]')].filter((b) => !b.hidden).map((b) => b.textContent), ['自动备份设置', 'API Key 同步设置', '备份与恢复记录']);
  // An upload waiting on its question: every button of the view stands still.
  all.querySelector('.k4-btn-primary').click();
  await new Promise((r) => setTimeout(r, 20));
  assert.ok([...all.querySelectorAll('[data-cloud-link]')].every((b) => b.disabled));
  assert.ok([...all.querySelectorAll('.k4-cloud-backup-actions button')].every((b) => b.disabled), 'the actions too, while the first one waits for its answer');
});
