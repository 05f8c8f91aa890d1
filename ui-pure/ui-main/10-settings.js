// ui-main/10-settings — the settings runtime: one record `settingsRuntime` with a fixed key
// set and defaults, loaded per account (the account record), per machine (the machine
// record) and from the secret vault (API keys), migrated at start and after every account
// change, and pushed into the generation runtime, the Photoshop link, the always-on-top
// policy and the other consumers at every save. Also the cloud-tools wiring and the page glue
// of the automatic line choice. Generation reads only settings that went through here.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// RunningHub is not connected in this build: its controls are disabled and a migration moves
// users off it.
window.K4_RUNNINGHUB_OFF = true;

const SETTINGS_BACKEND_DEFAULT = (window.K4Backend && typeof K4Backend.defaultBaseUrl === 'function' && K4Backend.defaultBaseUrl())
  || 'https://k4.lumivander.com';
const RUNNINGHUB_DEFAULT_URL = 'https://www.runninghub.cn';

// A key is here only when some code consumes it; a stored key outside this set is dropped.
// `var`, not `const`: earlier parts test it with typeof before this part has run.
var settingsRuntime = {
  freeMode: false,
  backendUrl: SETTINGS_BACKEND_DEFAULT,
  imageComputeSource: 'own',
  workflowSource: 'platform',
  workflowSourceChosen: false,
  qwenMode: false,
  qwenSource: 'platform',
  cloudToolsMode: false,
  cloudToolsModeChosen: false,
  enginesTier: 0,
  comfyUrl: 'http://127.0.0.1:8188',
  comfyKey: '',
  runninghubUrl: RUNNINGHUB_DEFAULT_URL,
  runninghubKey: '',
  rhWorkflowId: '',
  rhWorkflowName: '',
  lowBalanceUSD: 0,
  ajiLineMode: '',
  momoLineMode: '',
  lineModeV1: false,
  connectionsVersion: 0,
  provider: 'aji',
  otherConnection: 'custom',
  ajiUrl: '', momoUrl: '', grsUrl: '', otherUrl: '',
  ajiKey: '', momoKey: '', grsKey: '', otherKey: '',
  ajiProtocol: '', momoProtocol: '', grsProtocol: '', otherProtocol: '',
  ajiAuthMode: '', momoAuthMode: '', grsAuthMode: '', otherAuthMode: '',
  grsMode: '',
  otherProfiles: [],
  otherProfileActive: '',
  otherProfileKeys: '',
  computeSlotNames: {},
  computeModelPrefs: {},
  computeSlotOrder: [],
  returnFeather: true,
  returnFeatherShrink: '1',
  returnFeatherBlur: '1.5',
  layerType: 'smartObject',
  maxResolution: '2K',
  autoReturn: false,
  autoFullCanvas: false,
  checkpointEnabled: false,
  cacheCapacityGB: 20,
  checkpointIntervalMin: 5,
  captureMaxEdge: '2048',
  refSquarePad: true,
  colorMatchMode: 'off',
  colorDefaultOffV1: false,
  autoAlign: true,
  alignMode: 'mesh',
  detailBoost: false,
  detailStrength: '150',
  autoDetailTier: 'off',
  matchTier: '3',
  debugMode: false,
  engineAutoStart: false,
  engineAutoStartMatting: false,
  autoGroup: true,
  soloSwitchDocument: true,
  soloFocusRegion: true,
  autoDismissOnStamp: true,
  returnGroupColor: 'none',
  soundEnabled: false,
  soundOnDone: true,
  soundSuccess: '', soundAllFail: '', soundSingleFail: '',
  soundVolume: '100',
  blur: '24',
  opacity: '100',
  themeCardBg: '', themeText: '', themeAccent: '',
  themeAutoContrast: true,
  themeNoTint: false,
  bgQuality: '4',
  generationShortcut: '', referenceShortcut: '', collapseShortcut: '', providerShortcut: '',
  shortcutsClearedV1: false,
  presetFlipNotches: '10',
  hoverOpensPreview: true,
  topmostFollowPs: true,
  zonePinEnabled: false,
  reduceMotion: false,
  smoothMode: false,
  bridgePollMs: '180',
  workspacePosition: null,
  toolCardFreePos: null,
  perfPanelPos: null,
  backendOnlineMigrated: false,
};
const SETTINGS_DEFAULTS = Object.freeze(JSON.parse(JSON.stringify(settingsRuntime)));
const SETTINGS_KEYS = Object.freeze(Object.keys(SETTINGS_DEFAULTS));

const SECRET_SETTING_KEYS = Object.freeze(['ajiKey', 'momoKey', 'grsKey', 'otherKey', 'runninghubKey', 'comfyKey', 'otherProfileKeys']);
const SHORTCUT_SETTING_KEYS = Object.freeze(['generationShortcut', 'referenceShortcut', 'collapseShortcut', 'providerShortcut']);
const SHORTCUT_DEFAULTS = Object.freeze({ generationShortcut: '', referenceShortcut: '', collapseShortcut: '', providerShortcut: '' });
const THEME_MACHINE_KEYS = Object.freeze(['blur', 'opacity', 'themeCardBg', 'themeText', 'themeAccent', 'themeAutoContrast', 'themeNoTint',
  'reduceMotion', 'smoothMode', 'bgQuality', 'workspacePosition', 'toolCardFreePos', 'perfPanelPos']);
const MACHINE_SETTING_KEYS = Object.freeze([...SHORTCUT_SETTING_KEYS, 'freeMode', ...THEME_MACHINE_KEYS, 'topmostFollowPs']);
const SETTINGS_RECORD_NAME = 'k4.settings.v1';
const MACHINE_RECORD_NAME = 'machine-settings.v1';
const LEGACY_BACKEND_FLAG = 'k4.backend.online-migrated.v1';
const LOOPBACK_BACKEND_HOSTS = ['127.0.0.1', 'localhost', '::1', '[::1]'];
const CONNECTION_FINGERPRINT_KEYS = ['provider', 'otherConnection', 'ajiUrl', 'ajiKey', 'ajiProtocol', 'ajiAuthMode', 'momoUrl', 'momoKey',
  'momoProtocol', 'momoAuthMode', 'grsUrl', 'grsKey', 'grsProtocol', 'grsAuthMode', 'otherUrl', 'otherKey', 'otherProtocol', 'otherAuthMode',
  'ajiLineMode', 'momoLineMode'];

let settingsAccountHadTheme = false;
let lastConnectionFingerprint = null;
let lastSyncedMaxResolution;
let settingsContextEpoch = 0;
let cloudToolsLocalReady = null;
let settingsVault = null;
let lastTopmostFollowSent = null;
// Keys an older record kept in plain text, by the record's storage key. They stay in that
// record, exactly as they were, until the vault confirmed holding them: rewriting first would
// lose a key whenever the vault fails or the page closes in between.
let settingsLegacyPlain = null;
// The run-cache subsystem's checkpoint controller, when its host created one.
let checkpointController = null;

const settingsText = (v) => (v === undefined || v === null ? '' : String(v));
function settingsNamer() { return window.LUMIVANDER_STORAGE || null; }
function settingsReport(code, message, extra) {
  if (window.ERR && typeof ERR.report === 'function') ERR.report(code, Object.assign({ message }, extra || {}));
  else console.warn('[设置] ' + code + '：' + message);
}
function settingsReadJson(key) {
  try {
    const raw = localStorage.getItem(key);
    return raw ? JSON.parse(raw) : null;
  } catch (_) { return undefined; }
}
function settingsWriteJson(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch (_) { /* the record in memory stays authoritative */ }
}
const settingsIsObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

function settingsStorageKey() {
  const n = settingsNamer();
  return n && typeof n.key === 'function' ? n.key(SETTINGS_RECORD_NAME) : SETTINGS_RECORD_NAME;
}
function settingsNamespace() {
  const n = settingsNamer();
  return n && typeof n.namespaceId === 'function' ? n.namespaceId() : 'anonymous';
}
function settingsSignedInContext() {
  const n = settingsNamer();
  return !!(n && typeof n.isSignedInContext === 'function' && n.isSignedInContext());
}

function safeSettingsSnapshot() {
  const out = {};
  for (const k of SETTINGS_KEYS) {
    if (SECRET_SETTING_KEYS.includes(k) || MACHINE_SETTING_KEYS.includes(k)) continue;
    out[k] = settingsRuntime[k];
  }
  out.savedAt = Date.now();
  return out;
}
// The account record as written: the safe snapshot plus any plain keys not yet confirmed by
// the vault, unchanged from how the older record held them.
function settingsWriteRecord() {
  const key = settingsStorageKey();
  const out = safeSettingsSnapshot();
  if (settingsLegacyPlain && settingsLegacyPlain.key === key) Object.assign(out, settingsLegacyPlain.values);
  settingsWriteJson(key, out);
}
function settingsLegacyConfirmed(key) {
  if (!settingsLegacyPlain || settingsLegacyPlain.key !== key || key !== settingsStorageKey()) return;
  settingsLegacyPlain = null;
  settingsWriteRecord();
}

// ── Load ─────────────────────────────────────────────────────────────────────────────
function settingsLoad() {
  settingsAccountHadTheme = false;
  try {
    const key = settingsStorageKey();
    let stored = settingsReadJson(key);
    if (stored === null) stored = {};
    if (!settingsIsObject(stored)) return;
    settingsAccountHadTheme = THEME_MACHINE_KEYS.some((k) => Object.prototype.hasOwnProperty.call(stored, k));
    const plain = {};
    let hadSecret = false;
    for (const k of SETTINGS_KEYS) {
      if (!Object.prototype.hasOwnProperty.call(stored, k)) continue;
      if (SECRET_SETTING_KEYS.includes(k)) {
        hadSecret = true;
        if (typeof stored[k] !== 'string') continue;
        if (stored[k] !== '') plain[k] = stored[k];
      }
      settingsRuntime[k] = stored[k];
    }
    settingsLegacyPlain = Object.keys(plain).length ? { key, values: plain } : null;
    let legacy = null;
    try { legacy = settingsReadJson(settingsNamer() && settingsNamer().key ? settingsNamer().key('k4.ai.validation.temp.v1') : 'k4.ai.validation.temp.v1'); } catch (_) { legacy = null; }
    if (window.K4ProviderConnections) Object.assign(settingsRuntime, K4ProviderConnections.migrate(settingsRuntime, settingsIsObject(legacy) ? legacy : null));
    if (settingsRuntime.workflowSourceChosen !== true && settingsRuntime.workflowSource === 'local') settingsRuntime.workflowSource = 'platform';
    if (Number(stored.connectionsVersion) !== 1 || stored.provider !== settingsRuntime.provider || hadSecret) settingsWriteRecord();
  } catch (_) { /* a broken record leaves the defaults */ }
}

// ── Machine record ───────────────────────────────────────────────────────────────────
function machineSettingsKey() {
  const n = settingsNamer();
  return n && typeof n.localKey === 'function' ? n.localKey(MACHINE_RECORD_NAME) : 'lumivander.local.' + MACHINE_RECORD_NAME;
}
function machineSettingsRead() {
  const v = settingsReadJson(machineSettingsKey());
  return settingsIsObject(v) ? v : null;
}
function machineValue(k, v) {
  if (SHORTCUT_SETTING_KEYS.includes(k)) return settingsText(v);
  if (k === 'freeMode') return v === true;
  return v === undefined ? null : v;
}
function machineSettingsWrite(fromAccount) {
  const prev = machineSettingsRead();
  const out = { shortcutsClearedV1: true };
  if (fromAccount === true || (prev && prev.themeFromAccountV1 === true)) out.themeFromAccountV1 = true;
  for (const k of MACHINE_SETTING_KEYS) out[k] = machineValue(k, settingsRuntime[k]);
  settingsWriteJson(machineSettingsKey(), out);
}

function settingsMigrateShortcutsNone() {
  const m = machineSettingsRead();
  const signedIn = settingsSignedInContext();
  if (m) {
    // An anonymous context uses the machine's theme without flagging, so the real account can
    // still hand its own theme over once after the automatic sign-in.
    const adopting = m.themeFromAccountV1 !== true && signedIn;
    const take = adopting && settingsAccountHadTheme;
    for (const k of MACHINE_SETTING_KEYS) {
      if (!Object.prototype.hasOwnProperty.call(m, k)) continue;
      if (take && THEME_MACHINE_KEYS.includes(k)) continue;
      settingsRuntime[k] = machineValue(k, m[k]);
    }
    if (adopting || THEME_MACHINE_KEYS.some((k) => !Object.prototype.hasOwnProperty.call(m, k))) machineSettingsWrite(adopting);
    return false;
  }
  if (settingsRuntime.shortcutsClearedV1 !== true) for (const k of SHORTCUT_SETTING_KEYS) settingsRuntime[k] = '';
  settingsRuntime.shortcutsClearedV1 = true;
  machineSettingsWrite(signedIn);
  settingsWriteRecord();
  return true;
}

// ── Migrations ───────────────────────────────────────────────────────────────────────
function settingsMigrateRunningHubOff() {
  if (!window.K4_RUNNINGHUB_OFF || settingsRuntime.workflowSource !== 'own') return false;
  settingsRuntime.workflowSource = 'platform';
  settingsWriteRecord();
  return true;
}
function settingsMigrateColorDefaultOff() {
  if (settingsRuntime.colorDefaultOffV1 === true) return false;
  const mode = settingsText(settingsRuntime.colorMatchMode);
  if (mode === '' || mode === 'hybrid') settingsRuntime.colorMatchMode = 'off';
  settingsRuntime.colorDefaultOffV1 = true;
  settingsWriteRecord();
  return true;
}
function settingsMigrateAlignFlowOff() {
  if (settingsRuntime.alignMode !== 'flow') return false;
  settingsRuntime.alignMode = 'mesh';
  settingsWriteRecord();
  return true;
}
function settingsMigrateLineMode() {
  if (settingsRuntime.lineModeV1 === true) return false;
  const lines = window.K4ProviderLines;
  for (const slot of ['aji', 'momo']) {
    const mode = settingsRuntime[slot + 'LineMode'];
    if (mode === 'auto' || mode === 'manual') continue;
    const address = settingsText(settingsRuntime[slot + 'Url']).trim();
    // A user's own address stays manual even when it is not a clean https line: counting it as
    // a pool line would move the user to public lines and send the key there.
    const clean = /^https:\/\/[A-Za-z0-9._-][A-Za-z0-9._:/-]*$/i.test(address.replace(/\/+$/, ''));
    const known = address === '' || (clean && !!lines && typeof lines.isPoolUrl === 'function' && lines.isPoolUrl(slot, address));
    settingsRuntime[slot + 'LineMode'] = known ? 'auto' : 'manual';
  }
  settingsRuntime.lineModeV1 = true;
  settingsWriteRecord();
  return true;
}
function settingsLoopbackHost(address) {
  try { return LOOPBACK_BACKEND_HOSTS.includes(new URL(address).hostname.toLowerCase()); } catch (_) { return null; }
}
function settingsMigrateBackendToService() {
  try {
    const current = settingsText(settingsRuntime.backendUrl).trim();
    if (!current) {
      settingsRuntime.backendUrl = SETTINGS_BACKEND_DEFAULT;
      settingsRuntime.backendOnlineMigrated = true;
      return 'empty';
    }
    const loop = settingsLoopbackHost(current);
    if (loop === null) return 'invalid';
    if (!loop) return 'not-local';
    if (settingsRuntime.backendOnlineMigrated === true) return 'already';
    let oldFlag = null;
    try { oldFlag = localStorage.getItem(LEGACY_BACKEND_FLAG); } catch (_) {}
    settingsRuntime.backendUrl = SETTINGS_BACKEND_DEFAULT;
    settingsRuntime.backendOnlineMigrated = true;
    try { localStorage.setItem(LEGACY_BACKEND_FLAG, '1'); } catch (_) {}
    settingsWriteRecord();
    console.info('[后端地址迁移] 本机地址 → ' + SETTINGS_BACKEND_DEFAULT + '（这份快照自带标记；旧全局标记=' + (oldFlag === '1' ? '1' : '无') + '）');
    return 'migrated';
  } catch (e) {
    return 'error:' + (e && e.message ? e.message : String(e));
  }
}
function settingsSweepLegacyLocalBackend() {
  try {
    const own = settingsStorageKey();
    const keys = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k && k !== own && k.startsWith('lumivander.') && k.endsWith('.' + SETTINGS_RECORD_NAME)) keys.push(k);
    }
    let fixed = 0;
    for (const k of keys) {
      try {
        const rec = JSON.parse(localStorage.getItem(k));
        if (!settingsIsObject(rec) || rec.backendOnlineMigrated === true) continue;
        // Only loopback addresses go: a private-network address is a real server of the user.
        if (settingsLoopbackHost(settingsText(rec.backendUrl).trim()) !== true) continue;
        rec.backendUrl = SETTINGS_BACKEND_DEFAULT;
        rec.backendOnlineMigrated = true;
        localStorage.setItem(k, JSON.stringify(rec));
        fixed += 1;
      } catch (_) {}
    }
    if (fixed) console.info('[后端地址迁移] 顺手清掉 ' + fixed + ' 份其它身份留下的本机地址快照');
    return fixed;
  } catch (_) { return 0; }
}
function settingsRunAccountMigrations() {
  settingsMigrateShortcutsNone();
  settingsMigrateRunningHubOff();
  settingsMigrateColorDefaultOff();
  settingsMigrateAlignFlowOff();
  settingsMigrateLineMode();
}

// ── Values with one reader each ──────────────────────────────────────────────────────
function wantColorMode() {
  const m = settingsRuntime.colorMatchMode;
  return m === 'off' || m === 'global' || m === 'precise' || m === 'hybrid' ? m : 'off';
}
function settingsNumberOr(value, fallback) {
  const n = Number(value);
  return !Number.isFinite(n) || n === 0 || value === null || value === '' ? fallback : n;
}
function captureMaxEdge() {
  return Math.min(4096, Math.max(512, settingsNumberOr(settingsRuntime.captureMaxEdge, 2048)));
}
function checkpointIntervalMs() {
  return Math.min(60, Math.max(1, settingsNumberOr(settingsRuntime.checkpointIntervalMin, 5))) * 60000;
}
function checkpointCapacityBytes() {
  return Math.min(1024, Math.max(1, settingsNumberOr(settingsRuntime.cacheCapacityGB, 20))) * 1073741824;
}

// ── Secrets ──────────────────────────────────────────────────────────────────────────
function settingsCreateVault() {
  if (!window.K4SettingsVault || typeof K4SettingsVault.create !== 'function') return null;
  return K4SettingsVault.create({
    keys: () => SECRET_SETTING_KEYS,
    get: (name) => settingsRuntime[name],
    set: (name, value) => {
      settingsRuntime[name] = value;
      document.querySelectorAll('[data-setting]').forEach((field) => {
        if (field.getAttribute('data-setting') !== name || !('value' in field)) return;
        if (field.value === '' && field.dataset.edited !== '1') field.value = settingsText(value);
      });
    },
    onLoaded: () => {
      settingsSyncAiRuntime();
      if (typeof otherProfilesPaint === 'function') { try { otherProfilesPaint(); } catch (_) {} }
    },
  });
}
function settingsVaultFailed(e) {
  settingsReport((e && e.code) || 'SECRET_STORE_UNAVAILABLE', (e && e.message) || '本机安全存储不可用；Key 仅保留在本次会话');
}
// Writes what changed to the vault; resolves true once the vault holds it.
function settingsSaveSecrets() {
  if (!settingsVault) return Promise.resolve(false);
  const key = settingsStorageKey();
  const epoch = settingsContextEpoch;
  return Promise.resolve().then(() => settingsVault.saveChanges()).then(() => {
    if (key !== settingsStorageKey() || epoch !== settingsContextEpoch) return false;
    settingsLegacyConfirmed(key);
    return true;
  }, (e) => { settingsVaultFailed(e); return false; });
}
async function loadSettingsSecrets() {
  if (!settingsVault) settingsVault = settingsCreateVault();
  if (!settingsVault) return false;
  const key = settingsStorageKey();
  const epoch = settingsContextEpoch;
  try {
    await settingsVault.load();
  } catch (e) {
    if (key === settingsStorageKey() && epoch === settingsContextEpoch) settingsVaultFailed(e);
    return false;
  }
  if (key !== settingsStorageKey() || epoch !== settingsContextEpoch) return false;
  // Moves keys that came from an older plain record into the vault.
  return settingsSaveSecrets();
}

// ── Sync into the runtime and the other consumers ────────────────────────────────────
function settingsConnectionFingerprint() {
  return CONNECTION_FINGERPRINT_KEYS.map((k) => settingsText(settingsRuntime[k])).join('\u0001');
}
function settingsSyncAiRuntime() {
  try {
    if (checkpointController && typeof checkpointController.setEnabled === 'function') checkpointController.setEnabled(settingsRuntime.checkpointEnabled === true);
  } catch (_) {}
  if (settingsRuntime.backendUrl && window.K4Backend && typeof K4Backend.setBaseUrl === 'function') {
    try { K4Backend.setBaseUrl(settingsRuntime.backendUrl); } catch (e) { settingsReport('BACKEND_URL_INVALID', (e && e.message) || String(e)); }
  }
  if (window.K4ProviderConnections) Object.assign(settingsRuntime, K4ProviderConnections.migrate(settingsRuntime, null));

  const fp = settingsConnectionFingerprint();
  // The card's model list is computed when the card is drawn.
  if (lastConnectionFingerprint !== null && fp !== lastConnectionFingerprint) {
    setTimeout(() => { if (typeof renderGenerationCardFields === 'function') { try { renderGenerationCardFields(); } catch (_) {} } }, 0);
  }
  lastConnectionFingerprint = fp;

  const previousSlot = aiRuntime.connectionSlot;
  if (window.K4ProviderConnections) {
    try { Object.assign(aiRuntime, K4ProviderConnections.runtimePatch(settingsRuntime, aiRuntime)); } catch (e) {
      settingsReport((e && e.code) || 'PROVIDER_CATALOG_INVALID', (e && e.message) || String(e));
    }
  }
  if (window.K4ProviderSettings && typeof K4ProviderSettings.changed === 'function') { try { K4ProviderSettings.changed(); } catch (_) {} }
  providerLinesMaybeRace(false);
  if (!aiRuntime.model) aiRuntime.model = 'AJbanana3';
  aiFollowModelToChannel(previousSlot);

  if (lastSyncedMaxResolution === undefined || settingsRuntime.maxResolution !== lastSyncedMaxResolution) {
    if (settingsRuntime.maxResolution) aiRuntime.size = settingsRuntime.maxResolution;
    lastSyncedMaxResolution = settingsRuntime.maxResolution;
  }
  aiRuntime.autoReturn = settingsRuntime.autoReturn === true;
  aiRuntime.autoFullCanvas = settingsRuntime.autoFullCanvas === true;

  if (window.uiwin && uiwin.link && typeof uiwin.link.setPollMs === 'function') {
    const ms = settingsNumberOr(settingsRuntime.bridgePollMs, 180);
    Promise.resolve().then(() => uiwin.link.setPollMs(ms)).then((r) => {
      if (r && r.ok === false) settingsReport('POLL_SET_FAILED', settingsText(r.error) || '轮询间隔没改成');
    }, (e) => settingsReport('POLL_SET_FAILED', (e && e.message) || String(e)));
  }
  aiRuntime.antiMode = Math.min(2, Math.max(0, Number(aiRuntime.antiMode) || 0));
  aiRuntime.layerType = settingsRuntime.layerType || 'smartObject';
  try {
    if (typeof stampWatch !== 'undefined' && stampWatch) {
      if (settingsRuntime.autoDismissOnStamp && settingsRuntime.autoGroup) stampWatch.ensure(); else stampWatch.stop();
    }
  } catch (_) {}
}

function topmostApplyIfChanged() {
  const follow = settingsRuntime.topmostFollowPs !== false;
  if (follow === lastTopmostFollowSent || !window.uiwin || !uiwin.topmost || typeof uiwin.topmost.setFollowPs !== 'function') return;
  lastTopmostFollowSent = follow;
  // A refusal forgets the value, so the next save tries again.
  const forget = () => { if (lastTopmostFollowSent === follow) lastTopmostFollowSent = null; };
  Promise.resolve().then(() => uiwin.topmost.setFollowPs(follow)).then((r) => { if (r && r.ok === false) forget(); }, forget);
}

function settingsSave() {
  settingsWriteRecord();
  if (window.K4Telemetry && typeof K4Telemetry.prefsChanged === 'function') { try { K4Telemetry.prefsChanged(); } catch (_) {} }
  machineSettingsWrite();
  settingsSyncAiRuntime();
  if (typeof settingsApplyAppearance === 'function') { try { settingsApplyAppearance(); } catch (_) {} }
  if (typeof shortcutApplyIfChanged === 'function') { try { shortcutApplyIfChanged(); } catch (_) {} }
  topmostApplyIfChanged();
  const secrets = settingsSaveSecrets();
  window.dispatchEvent(new Event('lumivander:settings-changed'));
  return secrets;
}

// ── Account change ───────────────────────────────────────────────────────────────────
// Runs in the capture phase, ahead of every per-account module that listens on the window:
// they must find the new account's settings when they reload.
function settingsOnStorageContext(event) {
  const detail = (event && event.detail) || {};
  settingsContextEpoch += 1;
  const keptBackend = settingsRuntime.backendUrl;
  try {
    if (settingsVault) settingsVault.clear();
    for (const k of SETTINGS_KEYS) settingsRuntime[k] = JSON.parse(JSON.stringify(SETTINGS_DEFAULTS[k]));
    settingsRuntime.backendUrl = keptBackend;
    settingsLoad();
    // The change happened under this service address: taking another one from the new record
    // would sign the new account out again at once.
    settingsRuntime.backendUrl = keptBackend;
    settingsRunAccountMigrations();
    settingsSyncAiRuntime();
    if (typeof settingsApplyAppearance === 'function') settingsApplyAppearance();
    if (typeof shortcutApplyIfChanged === 'function') shortcutApplyIfChanged();
    loadSettingsSecrets().catch(settingsVaultFailed);
  } catch (e) {
    settingsVaultFailed(e);
  }
  const previous = settingsText(detail.previousAccountId);
  if (detail.accountId === 'anonymous' && previous && previous !== 'anonymous' && detail.profileId !== 'tutorial' && window.UI && typeof UI.notice === 'function') {
    UI.notice({
      title: '已退出登录',
      body: '现在显示的是「未登录」时的设置、预设和记录，你账号里的东西都还在，重新登录就会回来。',
      detail: '主题、卡片排布和快捷键跟这台电脑走，不受影响。',
      level: 'info',
    });
  }
}

// ── Cloud tools ──────────────────────────────────────────────────────────────────────
function cloudToolsMode() {
  if (settingsRuntime.cloudToolsModeChosen === true) return settingsRuntime.cloudToolsMode === true;
  return cloudToolsLocalReady === false;
}
async function cloudToolsLocalCheck() {
  try {
    const r = await uiwin.engine.environment('status');
    return !!(r && r.ready === true && r.state === 'ready');
  } catch (_) { return false; }
}
function cloudToolsProbe(address, ms) {
  if (!window.uiwin || !uiwin.http) return Promise.resolve(false);
  // Each probe has its own id: two in one millisecond would otherwise cancel each other.
  const requestId = 'cloud-probe-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 8);
  return Promise.resolve().then(() => uiwin.http.fetch({ url: address, method: 'GET', timeoutMs: Number(ms) > 0 ? Number(ms) : 6000, direct: true, requestId }))
    .then((r) => !!(r && Number(r.status) > 0), () => false);
}
function cloudToolsRefreshEngines() {
  if (typeof refreshEngineStatus === 'function') { try { refreshEngineStatus(true); } catch (_) {} }
}
function cloudToolsConfigure() {
  const tools = window.K4CloudTools;
  if (!tools || typeof tools.configure !== 'function') return;
  const backend = () => window.K4Backend || null;
  tools.configure({
    getMode: cloudToolsMode,
    setMode: (on) => { settingsRuntime.cloudToolsMode = !!on; settingsRuntime.cloudToolsModeChosen = true; settingsSave(); },
    signedIn: () => { try { return !!backend().state().signedIn; } catch (_) { return false; } },
    backendPass: () => backend().cloudToolsPass(),
    localAvailable: cloudToolsLocalCheck,
    ensureLocal: () => (typeof K4EngineEnsure === 'function' ? K4EngineEnsure('本机') : Promise.resolve()),
    report: (code, options) => { if (window.ERR) ERR.report(code, options); },
    probe: cloudToolsProbe,
    accountHealthUrl: () => settingsText(settingsRuntime.backendUrl).replace(/\/+$/, '') + '/health',
    online: () => navigator.onLine !== false,
  });
  const b = backend();
  if (b && typeof b.onChange === 'function') {
    let seen;
    b.onChange((snap) => {
      const id = snap && snap.account ? settingsText(snap.account.id || snap.account.accountId) : '';
      if (seen === undefined || id === seen) {
        const first = seen === undefined;
        seen = id;
        if (first && typeof tools.forgetPass === 'function') tools.forgetPass();
        return;
      }
      seen = id;
      if (!cloudToolsMode()) { if (typeof tools.forgetPass === 'function') tools.forgetPass(); return; }
      Promise.resolve().then(() => tools.reconnect()).then(cloudToolsRefreshEngines, cloudToolsRefreshEngines);
    });
  }
  if (typeof tools.subscribe === 'function' && typeof enginesCardReload === 'function') tools.subscribe(() => { try { enginesCardReload(); } catch (_) {} });
  cloudToolsLocalCheck().then((ready) => {
    cloudToolsLocalReady = ready;
    if (cloudToolsMode() && typeof tools.ensureReady === 'function') {
      Promise.resolve().then(() => tools.ensureReady({ quiet: true })).then(cloudToolsRefreshEngines, cloudToolsRefreshEngines);
    }
  });
}
function cloudToolsToggle(on) {
  const tools = window.K4CloudTools;
  if (!tools || typeof tools.setEnabled !== 'function') return null;
  const r = tools.setEnabled(!!on) || {};
  cloudToolsRefreshEngines();
  if (typeof enginesCardReload === 'function') { try { enginesCardReload(); } catch (_) {} }
  if (typeof tools.ensureReady === 'function' && on) Promise.resolve().then(() => tools.ensureReady({ quiet: true })).catch(() => {});
  if (window.UI) {
    if (on && r.route) UI.toast('已切到云端外挂：抠像 / 人体解析 / 校色等都在云端算，本机引擎不用开', 'ok', 3200);
    else if (!on) UI.toast('已切回本机引擎', 'info', 2400);
  }
  return r;
}

// ── Automatic line choice: runtime and page glue ─────────────────────────────────────
const providerLinesRace = { timer: null, resolve: null, fingerprints: {}, racing: {} };

function providerLinesMaybeRace(force) {
  if (providerLinesRace.timer) {
    clearTimeout(providerLinesRace.timer);
    providerLinesRace.timer = null;
    // A replaced call answers an empty list.
    if (providerLinesRace.resolve) providerLinesRace.resolve([]);
  }
  return new Promise((resolve) => {
    providerLinesRace.resolve = resolve;
    providerLinesRace.timer = setTimeout(() => {
      providerLinesRace.timer = null;
      providerLinesRace.resolve = null;
      resolve(providerLinesRun(!!force));
    }, force ? 0 : 1500);
  });
}
async function providerLinesRun(force) {
  const lines = window.K4ProviderLines;
  if (!lines || typeof lines.race !== 'function') return [];
  const runs = [];
  for (const slot of ['aji', 'momo']) {
    const key = settingsText(settingsRuntime[slot + 'Key']).trim();
    if (!key || settingsRuntime[slot + 'LineMode'] === 'manual') continue;
    // Only a fingerprint of the key is kept, never the key again.
    const fp = key.length + '|' + key.slice(-6);
    if (!force && providerLinesRace.fingerprints[slot] === fp) continue;
    providerLinesRace.fingerprints[slot] = fp;
    providerLinesRace.racing[slot] = true;
    providerLinesPaint();
    runs.push(Promise.resolve().then(() => lines.race(slot, key)).catch(() => null).then((r) => {
      providerLinesRace.racing[slot] = false;
      return r;
    }));
  }
  const results = await Promise.all(runs);
  // The next request takes the new line; a running one keeps the address it captured.
  if (results.some(Boolean)) settingsSyncAiRuntime();
  providerLinesPaint();
  return results;
}

// Line rows of the settings page: a `[data-provider-line="<slot>"]` box with a status
// `[data-provider-line-status]`, the buttons `[data-provider-line-race]` ("重新测速") and
// `[data-provider-line-mode]`, and the slot's address field `[data-setting="<slot>Url"]`
// inside `[data-provider-line-url]` (or the closest field of that name in the page).
function providerLinesPaint() {
  const lines = window.K4ProviderLines;
  document.querySelectorAll('[data-provider-line]').forEach((box) => {
    const slot = box.getAttribute('data-provider-line');
    if (slot !== 'aji' && slot !== 'momo') return;
    const manual = settingsRuntime[slot + 'LineMode'] === 'manual';
    const hasKey = settingsText(settingsRuntime[slot + 'Key']).trim() !== '';
    const racing = box.dataset.racing === '1' || providerLinesRace.racing[slot] === true;
    let status;
    if (manual) status = '手动填地址：用下面你自己填的这个（有专线的人用）。改回自动选线，软件会在多条线路里挑又快又有余额的那条。';
    else if (!lines) status = '自动选线（这个版本缺选线模块）';
    else if (!hasKey) status = '自动选线 · 先在下面填好 Key，填完会自动测速';
    else if (racing) status = '正在测速：每条线路查一次余额，最多 12 秒…';
    else status = lines.describe(slot);
    const statusEl = box.querySelector('[data-provider-line-status]');
    if (statusEl) statusEl.textContent = status;
    const raceBtn = box.querySelector('[data-provider-line-race]');
    if (raceBtn) { raceBtn.hidden = manual; raceBtn.disabled = !hasKey || racing || !lines; }
    const modeBtn = box.querySelector('[data-provider-line-mode]');
    if (modeBtn) modeBtn.textContent = manual ? '改回自动选线' : '改成手动填地址';
    const urlBox = box.querySelector('[data-provider-line-url]');
    if (urlBox) urlBox.hidden = !manual;
  });
}
function providerLinesSyncField(root, slot) {
  const name = slot + 'Url';
  (root || document).querySelectorAll('[data-setting="' + name + '"]').forEach((field) => {
    if ('value' in field) field.value = settingsText(settingsRuntime[name]);
  });
}
let providerLinesEventBound = false;
function providerLinesBind(root) {
  const host = root || document;
  if (host.__k4ProviderLinesBound) return;
  host.__k4ProviderLinesBound = true;
  host.addEventListener('click', (e) => {
    const t = e.target && e.target.closest ? e.target : null;
    const raceBtn = t && t.closest('[data-provider-line-race]');
    const modeBtn = t && t.closest('[data-provider-line-mode]');
    const box = (raceBtn || modeBtn) && (raceBtn || modeBtn).closest('[data-provider-line]');
    if (!box) return;
    const slot = box.getAttribute('data-provider-line');
    if (slot !== 'aji' && slot !== 'momo') return;
    if (raceBtn) {
      if (raceBtn.disabled) return;
      box.dataset.racing = '1';
      providerLinesPaint();
      providerLinesMaybeRace(true).finally(() => { delete box.dataset.racing; providerLinesPaint(); });
      return;
    }
    const toManual = settingsRuntime[slot + 'LineMode'] !== 'manual';
    if (toManual && !settingsText(settingsRuntime[slot + 'Url']).trim() && window.K4ProviderLines) {
      settingsRuntime[slot + 'Url'] = K4ProviderLines.resolved(slot);
    }
    settingsRuntime[slot + 'LineMode'] = toManual ? 'manual' : 'auto';
    providerLinesSyncField(host, slot);
    settingsSave();
    if (!toManual) providerLinesMaybeRace(true);
    providerLinesPaint();
  });
  if (!providerLinesEventBound && window.K4ProviderLines) {
    providerLinesEventBound = true;
    window.addEventListener(K4ProviderLines.EVENT, providerLinesPaint);
  }
  providerLinesPaint();
}

// The model follows a change of channel when the new channel's menu lacks it.
function aiFollowModelToChannel(previous) {
  const slot = aiRuntime.connectionSlot;
  if (!previous || !slot || previous === slot) return false;
  if (typeof aiModelOptions !== 'function') return false;
  let rows;
  try { rows = aiModelOptions(); } catch (_) { return false; }
  rows = (Array.isArray(rows) ? rows : []).filter((r) => Array.isArray(r) && r[0] && !settingsText(r[1]).includes('（当前）'));
  if (!rows.length) return false;
  const current = settingsText(aiRuntime.model);
  const base = typeof aiModelBase === 'function' ? aiModelBase(current) : current.replace(/-(1k|2k|4k)$/i, '');
  if (rows.some((r) => r[0] === current || r[0] === base)) return false;
  const pick = rows.find((r) => r[2] === 'image') || rows[0];
  aiRuntime.model = pick[0];
  if (typeof aiSaveValidationTemp === 'function') { try { aiSaveValidationTemp(); } catch (_) {} }
  if (window.UI) {
    UI.toast('换了渠道，模型也跟着换成「' + (pick[1] || pick[0]) + '」（原来的「' + current + '」不是这个渠道的）。想用别的在生成卡的模型下拉框里选', 'info', 5000);
  }
  return true;
}

// ── Hooks for other modules ──────────────────────────────────────────────────────────
window.__K4_QWEN_SETTINGS__ = () => settingsRuntime;
window.__K4_QWEN_SAVE__ = settingsSave;
if (window.__K4_TUTORIAL__) {
  window.__K4_TUTORIAL_PEEK__ = () => {
    const card = typeof layoutActiveId === 'function' ? layoutActiveId() : '';
    const list = typeof taskList !== 'undefined' && Array.isArray(taskList) ? taskList : [];
    const tasks = list.filter((t) => t && (!t.kind || t.kind === 'generation')).map((t) => {
      const shots = Array.isArray(t.shots) ? t.shots : [];
      const first = shots.find((s) => s && s.status === 'done');
      return {
        id: t.id, status: t.status, label: t.label, returnState: t.returnState,
        done: shots.filter((s) => s && s.status === 'done').length, shots: shots.length,
        layers: Array.isArray(t.layers) ? t.layers.slice() : [], colorVersion: t.colorVersion,
        version: first ? first.version : undefined, strength: first && first.tween ? first.tween.strength : null,
      };
    });
    const prompt = window.PRESETUI && PRESETUI.prompt ? PRESETUI.prompt : {};
    return {
      card, collapsed: typeof isCollapsed !== 'undefined' ? isCollapsed : false, zoneOpen: typeof zoneOpen !== 'undefined' ? zoneOpen : false,
      presetId: aiRuntime.workflowPresetId || prompt.presetId || '', presetTitle: aiRuntime.presetTitle, prompt: aiRuntime.prompt,
      batch: Math.max(1, Number(aiRuntime.batch) || 1), autoReturn: aiRuntime.autoReturn, settings: settingsRuntime, tasks, taskCount: tasks.length,
    };
  };
}

// ── Start ────────────────────────────────────────────────────────────────────────────
window.addEventListener('lumivander:storage-context', settingsOnStorageContext, true);
try { cloudToolsConfigure(); } catch (e) { console.warn('[设置] 云端外挂接线失败：' + (e && e.message ? e.message : e)); }
settingsLoad();
settingsMigrateShortcutsNone();
settingsMigrateRunningHubOff();
settingsMigrateColorDefaultOff();
settingsMigrateAlignFlowOff();
settingsMigrateLineMode();
settingsMigrateBackendToService();
settingsSweepLegacyLocalBackend();
settingsVault = settingsCreateVault();
loadSettingsSecrets().catch(settingsVaultFailed);
settingsSyncAiRuntime();
if (typeof settingsApplyAppearance === 'function') { try { settingsApplyAppearance(); } catch (_) {} }
topmostApplyIfChanged();
if (window.uiwin && uiwin.shortcuts && typeof shortcutApplyToMain === 'function') { try { shortcutApplyToMain(); } catch (_) {} }
