// ui-main/10-settings — the settings runtime: one record `settingsRuntime` with a fixed key
// set and defaults, loaded per account (the account record), per machine (the machine
// record) and from the secret vault (API keys), migrated at start and after every account
// change, and pushed into the generation runtime, the Photoshop link, the always-on-top
// policy and the other consumers at every save. Also the cloud-tools wiring and the page glue
// of the automatic line choice. Generation reads only settings that went through here. The
// appearance, the global shortcuts and the debug card's content are settings/ modules that
// this part configures.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// RunningHub is not connected in this build: its controls are disabled and a migration moves
// users off it.
window.K4_RUNNINGHUB_OFF = true;

const SETTINGS_BACKEND_DEFAULT = (window.K4Backend && typeof K4Backend.defaultBaseUrl === 'function' && K4Backend.defaultBaseUrl())
  || 'https://k4.lumivander.com';
// The public address is not known yet: the client refuses to run until the user sets one.
const RUNNINGHUB_DEFAULT_URL = (window.K4RunningHub && K4RunningHub.DEFAULT_BASE_URL) || '';
// The GRS relay's public address is not known yet: empty, a proxy run stops at the missing address
// instead of going to an invented host.
const GRS_RELAY_DEFAULT_URL = '';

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
  ajiUrl: '', momoUrl: '', grsUrl: GRS_RELAY_DEFAULT_URL, otherUrl: '',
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
  // The split view's site picker of the canvas workbench.
  canvasSiteInspiration: 'https://www.pinterest.com/',
  canvasSiteMidjourney: 'https://www.midjourney.com/imagine',
  backendOnlineMigrated: false,
  // The assistant's web search page and the human contact it names when the help-desk
  // knowledge base has no answer.
  agentSearchHost: 'https://cn.bing.com',
  supportContact: '',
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
// The global shortcuts live in their own module, configured here ahead of every reader. The
// shell's answer to each registration is kept here: the generation card's in-page fallback and
// the tests read these flags.
let shortcutGlobalOk = false;
let shortcutCollapseGlobalOk = false;
let shortcutProviderGlobalOk = false;
K4GlobalShortcuts.configure({
  settingsText, SHORTCUT_SETTING_KEYS, errCards, linkRuntime,
  isCollapsed: () => isCollapsed, taskList: () => taskList,
  registered: (key, ok) => {
    if (key === 'generationShortcut') shortcutGlobalOk = ok;
    else if (key === 'collapseShortcut') shortcutCollapseGlobalOk = ok;
    else if (key === 'providerShortcut') shortcutProviderGlobalOk = ok;
  },
});
// The appearance and the debug card's content are modules of their own too.
K4Appearance.configure({
  settingsText,
});
K4DebugCard.configure({
  settingsText,
  SC: () => SC, taskList: () => taskList,
});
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
// Whether this account's keys have been read from the vault yet: until then the settings face
// says 读取中, where it said 未配置 for the seconds the vault took and then 已配置.
let settingsSecretsRead = false;
async function loadSettingsSecrets() {
  if (!settingsVault) settingsVault = settingsCreateVault();
  if (!settingsVault) { settingsSecretsRead = true; return false; }
  const key = settingsStorageKey();
  const epoch = settingsContextEpoch;
  settingsSecretsRead = false;
  try {
    await settingsVault.load();
  } catch (e) {
    if (key === settingsStorageKey() && epoch === settingsContextEpoch) { settingsSecretsRead = true; settingsVaultFailed(e); }
    return false;
  }
  if (key === settingsStorageKey() && epoch === settingsContextEpoch) settingsSecretsRead = true;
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
const providerLinesRace = { timer: null, resolve: null, forced: false, fingerprints: {}, racing: {} };

function providerLinesMaybeRace(force) {
  // A settings sync that lands while a forced measurement waits (a 「重新测速」, the vault's keys
  // arriving at start) takes its place but not its force: unforced, it would wait 1.5 s and skip
  // the key that was already raced, so the measurement asked for would never run.
  let forced = !!force;
  if (providerLinesRace.timer) {
    clearTimeout(providerLinesRace.timer);
    providerLinesRace.timer = null;
    forced = forced || providerLinesRace.forced;
    // A replaced call answers an empty list.
    if (providerLinesRace.resolve) providerLinesRace.resolve([]);
  }
  providerLinesRace.forced = forced;
  return new Promise((resolve) => {
    providerLinesRace.resolve = resolve;
    providerLinesRace.timer = setTimeout(() => {
      providerLinesRace.timer = null;
      providerLinesRace.resolve = null;
      providerLinesRace.forced = false;
      resolve(providerLinesRun(forced));
    }, forced ? 0 : 1500);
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
// An account switch runs the page's ordered sequence (part 20), whose step 2 reloads the
// settings; a page built without that part reloads the settings alone. The capture phase
// puts it before the modules' own listeners on the window.
window.addEventListener('lumivander:storage-context', (e) => (typeof accountSwitch === 'function' ? accountSwitch(e) : settingsOnStorageContext(e)), true);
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

// ── Settings controls ────────────────────────────────────────────────────────────────
// One factory draws every control of the settings record; every copy of a key on any card
// stays in step with the others, and a page drawn for another account never writes.
const SETTING_RANGES = Object.freeze({
  cacheCapacityGB: [1, 1024, 1, ' GB'],
  detailStrength: [0, 150, 5, '%'],
  returnFeatherShrink: [0, 20, 0.5, '%'],
  returnFeatherBlur: [0, 20, 0.5, '%'],
  blur: [0, 60, 1, 'px'],
  opacity: [35, 100, 1, '%'],
  presetFlipNotches: [2, 30, 1, ' 格'],
  soundVolume: [0, 100, 5, '%'],
  bridgePollMs: [20, 2000, 10, 'ms'],
  checkpointIntervalMin: [1, 60, 1, ''],
});
const SETTING_META = {};
const SHORTCUT_PLACEHOLDER = '没设 · 点这里按组合键，按退格清除';
const RH_OFF_TITLE = 'RunningHub 还没接通，暂时不能用';
const RH_KEYS = ['runninghubUrl', 'runninghubKey', 'rhWorkflowId', 'rhWorkflowName'];
const esc = (v) => escapeHtml(v === undefined || v === null ? '' : String(v));

function settingRange(key) {
  const r = SETTING_RANGES[key];
  return r ? { min: r[0], max: r[1], step: r[2], suffix: r[3] } : { min: 0, max: 100, step: 1, suffix: '' };
}
function settingValue(key) { return settingsRuntime[key]; }

function splitSettingLabel(label) {
  const text = settingsText(label);
  const m = text.match(/^(.*?)[（(]([^（）()]*)[）)]\s*$/);
  return m && m[1].trim() ? { main: m[1].trim(), hint: m[2].trim() } : { main: text, hint: '' };
}
function settingWantsFullRow(type, main, options) {
  if (type === 'checkbox' || type === 'number') return true;
  if (settingsText(main).length > 7) return true;
  if (type === 'select' && Array.isArray(options)) return options.some((o) => settingsText(Array.isArray(o) ? o[1] : o).length > 6);
  return false;
}

// The page-wide slider and switch (numControl, switchControl, bindNumControls of the generation
// part), laid out on the settings grid's full row.
function settingSlider(label, value, range, attr) {
  const r = range || { min: 0, max: 100, step: 1, suffix: '' };
  return numControl({ name: settingsText(label), min: r.min, max: r.max, step: r.step, value, suffix: r.suffix, cls: 'settings-field wide', attr });
}
function settingSwitch(label, attr, checked, tooltip) {
  return switchControl(label, attr, checked, tooltip).replace('<label class="tgl"', '<label class="tgl settings-row wide"');
}

function settingControl(key, label, type, options, extra) {
  const t = type || 'text';
  const opts = Array.isArray(options) ? options.map((o) => (Array.isArray(o) ? [settingsText(o[0]), settingsText(o[1])] : [settingsText(o), settingsText(o)])) : null;
  SETTING_META[key] = { key, label: settingsText(label), type: t, options: opts };
  const value = settingsRuntime[key];
  const { main, hint } = splitSettingLabel(label);
  const wide = settingWantsFullRow(t, main, opts) ? ' wide' : '';
  const attr = 'data-setting="' + esc(key) + '"';
  const hintLine = hint ? '<span class="settings-hint">' + esc(hint) + '</span>' : '';
  if (t === 'checkbox') return settingSwitch(main, attr, value === true).replace('</label>', hintLine + '</label>');
  if (t === 'number') return settingSlider(label, value, settingRange(key), attr);
  if (t === 'color') {
    const stored = settingsText(value).trim();
    return '<div class="settings-color settings-row wide"><span class="sc-name">' + esc(main) + '</span>'
      + '<input type="color" ' + attr + ' value="' + esc(stored || '#2a2f3a') + '"' + (stored ? '' : ' data-unset="1"') + '>'
      + '<button type="button" class="settings-btn" data-color-reset="' + esc(key) + '"' + (stored ? '' : ' disabled') + '>默认</button>' + hintLine + '</div>';
  }
  if (t === 'select') {
    const cur = settingsText(value);
    const items = (opts || []).map(([v, l]) => '<option value="' + esc(v) + '"' + (v === cur ? ' selected' : '') + '>' + esc(l) + '</option>').join('');
    return '<label class="settings-field' + wide + '"><span class="settings-label">' + esc(main) + '</span>' + hintLine + '<select ' + attr + '>' + items + '</select></label>';
  }
  const isShortcut = SHORTCUT_SETTING_KEYS.includes(key);
  const shown = isShortcut ? formatShortcutValue(value) : settingsText(value);
  const ph = isShortcut ? SHORTCUT_PLACEHOLDER : settingsText(extra && extra.placeholder);
  return '<label class="settings-field' + wide + '"><span class="settings-label">' + esc(main) + '</span>' + hintLine
    + '<input type="' + esc(t) + '" ' + attr + ' value="' + esc(shown) + '"' + (ph ? ' placeholder="' + esc(ph) + '"' : '')
    + (t === 'password' ? ' autocomplete="off"' : '') + (isShortcut ? ' data-shortcut-input="1"' : '') + '></label>';
}

// ── Sound choices ──
function soundChoices(slot) {
  const ra = window.K4ReturnAppearance;
  if (!ra) return [['none', '无']];
  const out = slot === 'success' ? [] : [[ra.SOUND_NONE || 'none', '无']];
  const own = (typeof ra.userSounds === 'function' ? ra.userSounds() : []).map((s) => settingsText(s && typeof s === 'object' ? s.name : s)).filter(Boolean);
  for (const name of own) out.push([name, name + '（自己的）']);
  for (const s of (typeof ra.builtinSounds === 'function' ? ra.builtinSounds() : [])) {
    const name = settingsText(s && typeof s === 'object' ? s.name : s);
    if (name && !own.includes(name)) out.push([name, name]);
  }
  const key = { success: 'soundSuccess', allFail: 'soundAllFail', singleFail: 'soundSingleFail' }[slot];
  const stored = settingsText(key ? settingsRuntime[key] : '');
  if (stored && stored !== 'none' && !out.some(([v]) => v === stored)) out.push([stored, stored + '（找不到这个文件）']);
  return out;
}
function refreshSoundChoices() {
  for (const [slot, key] of [['success', 'soundSuccess'], ['allFail', 'soundAllFail'], ['singleFail', 'soundSingleFail']]) {
    const opts = soundChoices(slot);
    if (SETTING_META[key]) SETTING_META[key].options = opts;
    const stored = settingsText(settingsRuntime[key]) || settingsText((window.K4ReturnAppearance && K4ReturnAppearance.DEFAULT_SOUNDS || {})[slot]);
    document.querySelectorAll('select[data-setting="' + key + '"]').forEach((sel) => {
      sel.textContent = '';
      for (const [v, l] of opts) { const o = document.createElement('option'); o.value = v; o.textContent = l; sel.appendChild(o); }
      sel.value = stored;
    });
  }
}
function returnAppearanceChoices() {
  const ra = window.K4ReturnAppearance;
  if (!ra || typeof ra.groupColorChoices !== 'function') return [['none', '不给颜色']];
  return ra.groupColorChoices().map((c) => [c.value, c.label]);
}

// ── Page sources ──
const SC = settingControl;
function settingsSection(title, inner, attrs) { return '<section class="settings-section"' + (attrs || '') + '><h3 class="settings-section-title">' + esc(title) + '</h3>' + inner + '</section>'; }
function settingsNote(text) { return '<p class="settings-note">' + esc(text) + '</p>'; }
function settingsGrid(...items) { return '<div class="settings-grid">' + items.join('') + '</div>'; }
function settingsBtn(label, attr, cls) { return '<button type="button" class="settings-btn' + (cls ? ' ' + cls : '') + '" ' + (attr || '') + '>' + esc(label) + '</button>'; }

function workflowSourceOptions() {
  return [['local', '自己的本地 ComfyUI'],
    ['own', window.K4_RUNNINGHUB_OFF ? '自己的在线服务（RunningHub · 暂未接通）' : '自己的在线服务 / Key'],
    ['platform', '平台云算力（要登录 · 扣积分）']];
}

function legacySettingsMarkup(page) {
  const p = Number(page) || 0;
  if (p === 1) {
    return '<div class="settings-intro"><strong>存储与检查点</strong></div>'
      + settingsSection('检查点', settingsGrid(SC('checkpointEnabled', '自动检查点（完整画布 PNG）', 'checkbox'),
        SC('checkpointIntervalMin', '检查点间隔（分钟）', 'number'), SC('cacheCapacityGB', '缓存容量上限（当前账号，GB）', 'number'))
        + '<p class="settings-note" data-setting-help="checkpoint">检查点默认关闭；每张图有自己的计时，到了间隔，下一次生成前先把完整画布存成 PNG（不带图层，不会自动恢复）。间隔 1 到 60 分钟，默认 5 分钟；文件夹在记录卡里打开；大画布存一次要花时间和磁盘。</p>'
        + settingsNote('缓存保存每次生成的图；当前账号的容量用满时，先删最旧的。'));
  }
  if (p === 2) {
    return settingsSection('配色', settingsGrid(SC('themeCardBg', '卡片底色', 'color'), SC('themeText', '文字颜色', 'color'), SC('themeAccent', '主题色', 'color'),
      SC('themeAutoContrast', '底色浅时自动用深色文字', 'checkbox'))
      + '<p class="settings-note" data-setting-help="theme">颜色一改，所有卡片一起变；点「默认」恢复。卡片底色只换色相，透明度跟着界面不透明度走；主题色不改边缘光；选了文字颜色就不再自动换深色字。</p>')
      + settingsSection('界面', settingsGrid(SC('blur', '毛玻璃强度', 'number'), SC('opacity', '界面不透明度（%）', 'number'),
        SC('bgQuality', '主题背景清晰度', 'select', [['1', 'X1 省内存'], ['2', 'X2 标准'], ['4', 'X4 高清']]),
        SC('reduceMotion', '减少动画', 'checkbox'), SC('smoothMode', '流畅模式', 'checkbox'))
        + '<p class="settings-note" data-setting-help="smoothMode">流畅模式关掉毛玻璃和所有动画，Photoshop 会稍微透出来一点。</p>'
        + '<p class="settings-note" data-setting-help="bgQuality">只影响之后导入的背景图；X4 最清楚，也最占内存。</p>'
        + '<div class="settings-actions">' + settingsBtn('布局与恢复', 'data-layout-open') + '</div>'
        + '<div class="settings-grid" title="将每张一级主卡、整叠任务卡和整叠报错卡作为独立单元摆放；二三级面板仍跟随所属主卡。退出快捷键：Ctrl+Alt+Shift+F12。">' + SC('freeMode', '自由摆放模式', 'checkbox') + '</div>'
        + '<p class="settings-note" data-setting-help="freeMode">摆放范围是当前显示器的工作区；空的卡叠会显示可以拖的占位。</p>')
      + settingsSection('交互手感', settingsGrid(SC('presetFlipNotches', '预设列表翻页所需滚动格数', 'number'), SC('hoverOpensPreview', '鼠标移到缩略图上自动弹出大预览框', 'checkbox'),
        SC('topmostFollowPs', '只在用 Photoshop 时置顶（切到别的软件就退到后面）', 'checkbox'), SC('zonePinEnabled', '二级面板显示图钉（钉住就不自动收起）', 'checkbox'))
        + settingsNote('翻页默认滚 10 格，可以设 2 到 30 格。'))
      + settingsSection('快捷键', settingsGrid(SC('generationShortcut', '开始计算快捷键', 'text'), SC('referenceShortcut', '加参考图快捷键', 'text'),
        SC('collapseShortcut', '一键收起 / 展开快捷键', 'text'), SC('providerShortcut', '换下一家渠道快捷键', 'text'))
        + settingsNote('默认都没有快捷键，设了才生效。点击输入框后按下组合键即可录入，例如 Ctrl/Cmd+Enter；单按退格键清除，不用这个快捷键。加参考图会抓 Photoshop 当前选区加进参考图。'));
  }
  if (p === 3) {
    const tele = window.K4Telemetry;
    const on = !tele || typeof tele.enabled !== 'function' || tele.enabled() === true;
    return '<div class="settings-intro"><strong>数据与隐私</strong></div>'
      + settingsSection('使用数据', settingsGrid(settingSwitch('发送使用与报错信息', 'data-telemetry-toggle', on))
        + settingsNote('从不上传：提示词和你打的任何字、自己的预设、文件名和路径、图片内容、Key 和密码、邮箱和手机号、精确位置。登录后的数据和账号关联；报错里的中文和路径先在电脑上抹掉；关掉后连启动事件也不发。'))
      + '<div data-cache-settings></div>'
      + '<div class="settings-actions">' + settingsBtn('保存设置', 'data-settings-save', 'primary') + settingsBtn('恢复默认', 'data-settings-reset', 'danger') + '</div>'
      + settingsNote('清除缓存和开发者入口将在高级设置阶段开放。');
  }
  // Page 0: account and connections. The sign-in form and provider blocks come from their own modules.
  const slot = (id, label, urlPh, keyPh) => '<div class="settings-grid" data-provider-connection-slot="' + id + '" hidden>'
    + SC(id + 'Url', label + ' 地址', 'url', null, { placeholder: urlPh }) + SC(id + 'Key', label + ' Key', 'password', null, { placeholder: keyPh })
    + SC(id + 'Protocol', '图像协议', 'select', [['gemini', 'Gemini Image'], ['openai', 'GPT Image / OpenAI']])
    + SC(id + 'AuthMode', '鉴权方式', 'select', [['bearer', 'Bearer（中转常用）'], ['query', 'Query key'], ['x-goog-api-key', 'Gemini 原生 API Key']])
    + (id === 'other' ? '<div class="other-profiles" data-other-profiles></div>' : '')
    + (id === 'grs' ? SC('grsMode', 'GRS 用哪把 Key', 'select', [['proxy', '走平台额度（平台统一充值，扣香蕉积分）'], ['byok', '走 GRS 官方 Key（我自己的，不扣积分）']]) + '<p class="settings-note" data-grs-quota>平台额度：登录后显示</p>' : '')
    + '</div>';
  return '<div class="settings-intro"><strong>账号与服务</strong>平台算力要登录并用积分；你自己的第三方 API 可以单独用，不用登录。</div>'
    + settingsSection('现在的情况', '<p class="settings-status" data-account-status role="status">未登录：平台算力不可用</p>'
      + '<p class="settings-status" data-provider-balance>尚未检查 —— 地址暂时不知道可不可用，点下面的「检查连接」看一眼</p>'
      + '<h4>平台账号（登录）</h4>' + settingsGrid(SC('backendUrl', 'K4 后端地址', 'url', null, { placeholder: SETTINGS_BACKEND_DEFAULT }))
      + (window.K4SignInForm ? K4SignInForm.markup() : ''))
    + settingsSection('你在用哪家生图', '<div class="settings-grid">' + SC('provider', '算图服务商', 'select', [['aji', 'AJI · 阿吉'], ['momo', 'MOMO · 墨墨'], ['grs', 'Others · 旧 GRS'], ['other', 'Others · 自定义']])
      + '<div data-provider-other-choice>' + SC('otherConnection', 'Others 里的哪一种', 'select', [['custom', '原自定义连接'], ['grs', '旧 GRS 连接']]) + '</div></div>'
      + '<div data-provider-connections>' + slot('aji', 'AJI · 阿吉', 'https://api.example-aji.com', 'sk- 开头的一串') + slot('momo', 'MOMO · 墨墨', 'https://api.example-momo.com', 'sk- 开头的一串')
      + slot('other', '自定义', 'https://你的中转站地址', '该站给你的 Key') + slot('grs', 'Others · 旧 GRS', '留空就用 GRS 默认地址；GRS 首页不是 API 地址', '自带 Key 才填') + '</div>'
      + '<div class="provider-check"><div class="settings-actions">' + settingsBtn('检查连接', 'data-provider-test', 'primary') + settingsBtn('取消', 'data-provider-test-cancel hidden') + '</div>'
      + '<p class="settings-status" data-provider-test-status>还没检查过 —— 填完上面的地址和 Key，点「检查连接」。</p>'
      + '<p class="settings-note" data-provider-modelnote hidden></p></div>'
      + '<details class="compute-slot-editor" data-compute-slot-editor><summary>改名、挑模型、排顺序</summary><div data-compute-slot-body></div></details>'
      + settingsNote('检查连接会拉一次模型列表、查一次余额，不发生成请求。') + '<div data-provider-catalog-host></div>')
    + settingsSection('生图算力分工', settingsGrid(SC('imageComputeSource', '图像算力来源', 'select', [['own', '自己的服务 / API Key'], ['platform', '平台 Banana 算力（暂未开放）']]),
      SC('workflowSource', '工作流算力来源', 'select', workflowSourceOptions()),
      SC('qwenSource', '开源模型模式在哪算', 'select', [['platform', '平台云端（要登录 · 现在免费）'], ['local', '自己电脑上的 ComfyUI']]),
      SC('comfyUrl', 'ComfyUI 地址', 'url', null, { placeholder: 'http://127.0.0.1:8188' }), SC('comfyKey', 'ComfyUI Key（可选）', 'password', null, { placeholder: '一般不用填' }))
      + settingsNote('ComfyUI 跑在你自己电脑上，默认地址 http://127.0.0.1:8188；没设密码就不用填 Key。')
      + '<div class="settings-actions">' + settingsBtn('去社区卡同步云端预设', 'data-go-community-cloud') + '</div>' + settingsNote('云端预设同步在社区卡里。'))
    + settingsSection('余额警告线', settingsGrid(SC('lowBalanceUSD', '低于这个数就提醒我（元；0 = 不提醒）', 'number')) + settingsNote('只管在 AJI、MOMO 中转充的钱，不管 GRS 积分。'))
    + settingsSection('自己的在线服务与工作流', settingsGrid(SC('runninghubUrl', 'RunningHub 地址', 'url', null, { placeholder: RUNNINGHUB_DEFAULT_URL }),
      SC('runninghubKey', 'RunningHub Key', 'password', null, { placeholder: 'RH 后台给你的 Key' }), SC('rhWorkflowId', 'RH 工作流编号', 'text', null, { placeholder: '作品链接末尾那串数字' }),
      SC('rhWorkflowName', '存成预设时叫它什么', 'text', null, { placeholder: '留空就用「RH 工作流 + 编号」' }))
      + '<div class="settings-actions">' + settingsBtn('测试 RH 连接', 'data-rh-test') + settingsBtn('从 RH 读取并存为预设', 'data-rh-import') + '</div>'
      + settingsNote('只有工作流要跑在 RunningHub 上才要填。'))
    + settingsSection('服务入口', '<div class="settings-actions">' + settingsBtn('忘记密码', 'data-account-recovery') + '</div>', ' data-sec-legacy="platformAccountLegacy"')
    + settingsSection('服务与工具', '<div class="settings-actions">' + settingsBtn('开始设置 / 修复 Photoshop', 'data-setup-open') + settingsBtn('账号云备份', 'data-account-backup')
      + settingsBtn('社区', 'data-community-nav') + settingsBtn('账单与兑换', 'data-account-center="billing"') + settingsBtn('我的客服记录', 'data-account-center="support"')
      + settingsBtn('公告与服务状态', 'data-account-center="service"') + '</div>' + settingsNote('旧 GRS 换到 Others 里了，它的地址和 Key 跟自定义连接分开保存，互不影响。'))
    + settingsSection('助手', settingsGrid(SC('agentSearchHost', '助手上网搜索用的搜索页（只填网址开头）', 'url', null, { placeholder: 'https://cn.bing.com' }),
      SC('supportContact', '人工客服联系方式（助手查不到答案时告诉你）', 'text', null, { placeholder: '例如客服邮箱或微信号' }))
      + settingsNote('这两项只有你自己能改，助手改不了。'));
}

function generationMarkup() {
  return settingsSection('输出行为', settingsGrid(
    SC('layerType', '传回图层类型', 'select', [['smartObject', '智能对象'], ['normal', '普通图层']]),
    SC('captureMaxEdge', '抓取分辨率（发给 AI 的图）', 'select', [['1024', '1024 · 约 4MB'], ['1536', '1536 · 约 9MB'], ['2048', '2048 · 约 16MB（推荐）'], ['3072', '3072 · 约 36MB'], ['4096', '4096 · 约 64MB（多数服务会拒收）']]),
    SC('maxResolution', '生成尺寸（AI 输出）', 'select', ['1K', '2K', '4K']),
    SC('autoReturn', '自动传回', 'checkbox'), SC('autoFullCanvas', '无选区时使用整张画布', 'checkbox'), SC('refSquarePad', '带参考图时自动补成正方形', 'checkbox'),
    SC('autoGroup', '自动编组', 'checkbox'), SC('returnGroupColor', '传回的组标注颜色', 'select', returnAppearanceChoices()),
    SC('soundEnabled', '任务完成音效', 'checkbox'), SC('soundOnDone', '没开自动传回时，出完图就响', 'checkbox'),
    SC('soundSuccess', '音效 · 任务成功', 'select', soundChoices('success')), SC('soundAllFail', '音效 · 全部失败', 'select', soundChoices('allFail')),
    SC('soundSingleFail', '音效 · 单个失败', 'select', soundChoices('singleFail')), SC('soundVolume', '音效音量', 'number'),
    SC('soloSwitchDocument', '联动时可切换文档', 'checkbox'), SC('autoDismissOnStamp', '盖印后自动收起任务卡', 'checkbox'),
    SC('returnFeather', '边缘羽化（消除选区边界的接缝）', 'checkbox'), SC('returnFeatherShrink', '羽化 · 往里收', 'number'), SC('returnFeatherBlur', '羽化 · 边缘模糊', 'number'))
    + '<div class="settings-actions">' + settingsBtn('检查内置 Forge→ComfyUI 预设', 'data-forge-comfy-refresh') + '</div>'
    + settingsNote('音效：任务成功 = 整批都传回，全部失败 = 一张都没成，单个失败 = 有成有败；默认关闭；内置 12 个音效；连续的单个失败只响一次，间隔两秒。')
    + settingsNote('组标注颜色只有 Photoshop 固定的九种，只给新建的组。')
    + settingsNote('编组与联动：鼠标移到缩略图上，Photoshop 里只显示那一层；切换文档可以关掉。')
    + settingsNote('盖印（Ctrl+Shift+Alt+E，或在组上 Ctrl+Alt+E）落在传回的组上方时，任务卡自动收起，不删文件；要先开自动编组；看组上方有没有新的普通图层；收起的任务能在历史里找回。')
    + settingsNote('羽化按选区短边的百分比算：短边 1220 像素时 1% 是 12 像素；细节层作为剪贴层跟着蒙版走。'));
}
function returnSettingsMarkup() {
  return settingsSection('传回', settingsGrid(SC('layerType', '传回图层类型', 'select', [['smartObject', '智能对象'], ['normal', '普通图层']]))
    + settingsNote('智能对象能无损缩放、以后还能换内容；普通图层直接能画，占的空间小。'));
}

// ── Reading, syncing and binding ──
function settingsRootScopeOk(root) {
  const mark = root && root.dataset ? root.dataset.settingsScope : undefined;
  return mark === undefined || mark === settingsStorageKey();
}
function settingsControlValue(ctrl, key) {
  if (ctrl.type === 'checkbox') return ctrl.checked;
  if (SHORTCUT_SETTING_KEYS.includes(key)) return normalizeShortcutValue(ctrl.value);
  if (ctrl.type === 'range' || (SETTING_META[key] && SETTING_META[key].type === 'number')) {
    const n = Number(ctrl.value);
    return Number.isFinite(n) ? n : settingsRuntime[key];
  }
  return ctrl.value;
}
function settingsReadFields(root, changed) {
  if (!root || !settingsRootScopeOk(root)) return false;
  const isFree = (c) => c && c.dataset && c.dataset.setting === 'freeMode';
  if (isFree(changed)) {
    if (window.K4FreeMode && typeof K4FreeMode.set === 'function') Promise.resolve(K4FreeMode.set(changed.checked)).catch((e) => settingsReport('SETTINGS_OPERATION_FAILED', String(e && e.message ? e.message : e)));
    return true;
  }
  const controls = changed ? [changed] : Array.from(root.querySelectorAll('[data-setting]'));
  const before = {};
  const keys = [];
  for (const ctrl of controls) {
    const key = ctrl.dataset.setting;
    if (!key || !Object.prototype.hasOwnProperty.call(settingsRuntime, key) || key === 'freeMode') continue;
    if (SECRET_SETTING_KEYS.includes(key) && (ctrl === changed || ctrl.dataset.settingEdited === '1') && settingsVault && typeof settingsVault.markEdited === 'function') settingsVault.markEdited(key);
    before[key] = settingsRuntime[key];
    settingsRuntime[key] = settingsControlValue(ctrl, key);
    if (key === 'workflowSource') settingsRuntime.workflowSourceChosen = true;
    keys.push(key);
  }
  syncSettingControls(keys);
  settingsSave();
  const ck = changed && changed.dataset ? changed.dataset.setting : '';
  if (['soundSuccess', 'soundAllFail', 'soundSingleFail', 'soundVolume'].includes(ck) && before[ck] !== settingsRuntime[ck]) settingsPreviewSound(ck);
  applyThemeColors();
  if (keys.includes('alignMode') && typeof updateAlignTip === 'function') updateAlignTip();
  return true;
}
function settingsPreviewSound(key) {
  const ra = window.K4ReturnAppearance;
  if (!ra || typeof ra.previewByName !== 'function') return;
  const name = key === 'soundVolume' ? ra.soundFor(settingsRuntime, 'success') : settingsRuntime[key];
  Promise.resolve().then(() => ra.previewByName(name, settingsRuntime.soundVolume)).catch((e) => {
    const msg = String(e && e.message ? e.message : e);
    if (window.UI && typeof UI.toast === 'function') UI.toast(msg, 'warn', 3200);
    console.warn('[音效] 试听失败：' + msg.slice(0, 80));
  });
}
// `all`, when given, is every setting control of the page (syncSettingControls): a look at the
// whole page for each key made a sync of many keys cost a page-wide query per key. Answers
// whether it sent an event, after which the page's controls may be others.
function syncSettingControl(key, all) {
  const v = settingsRuntime[key];
  let fired = false;
  const controls = all ? all.filter((c) => c.getAttribute('data-setting') === key) : document.querySelectorAll('[data-setting="' + (window.CSS && CSS.escape ? CSS.escape(key) : key) + '"]');
  controls.forEach((ctrl) => {
    if (ctrl === document.activeElement) return;
    if (ctrl.type === 'checkbox') { ctrl.checked = v === true; return; }
    const text = SHORTCUT_SETTING_KEYS.includes(key) ? formatShortcutValue(v) : (v === null || v === undefined ? '' : String(v));
    if (ctrl.type === 'color') {
      const stored = settingsText(v).trim();
      if (stored) { if (ctrl.value !== stored) ctrl.value = stored; delete ctrl.dataset.unset; } else ctrl.dataset.unset = '1';
      return;
    }
    if (ctrl.value !== text) {
      ctrl.value = text;
      if (ctrl.tagName === 'SELECT') { fired = true; ctrl.dispatchEvent(new Event('change', { bubbles: false })); }
      // Bubbling: the slider's number and fill follow from the delegated listener of its container.
      if (ctrl.type === 'range') { fired = true; ctrl.dispatchEvent(new Event('input', { bubbles: true })); }
    }
  });
  return fired;
}
// The keys in their order with one look at the page's controls, taken again only after an
// event a control sent (its listeners may redraw controls).
function syncSettingControls(keys) {
  let all = null;
  for (const key of keys) {
    if (!all) all = [...document.querySelectorAll('[data-setting]')];
    if (syncSettingControl(key, all)) all = null;
  }
}

function settingsAction(label, fn) {
  return Promise.resolve().then(fn).catch((e) => {
    const msg = String(e && e.message ? e.message : e);
    // Shown in the account status line, where the page's actions report.
    if (window.K4SignInForm) K4SignInForm.statusLine(label + '失败：' + msg);
    if (window.UI && typeof UI.toast === 'function') UI.toast(label + '失败：' + msg, 'error', 3600);
    settingsReport('SETTINGS_OPERATION_FAILED', label + '：' + msg);
  });
}
function settingsToast(text, level, ms) { if (window.UI && typeof UI.toast === 'function') UI.toast(text, level, ms); }
// The account section's sign-in form is built with this page's buttons and notes.
if (window.K4SignInForm) K4SignInForm.configure({ button: settingsBtn, note: settingsNote, toast: settingsToast });
// Runs a button's account action with the form's failure handling (status line, toast, report).
function accountAction(root, selector, action) { if (window.K4SignInForm) K4SignInForm.action(root, selector, action); }

function bindSettingsDetail(root) {
  if (!root) return;
  const scope = settingsStorageKey();
  root.dataset.settingsScope = scope;
  const current = () => root.dataset.settingsScope === settingsStorageKey();
  if (window.K4_RUNNINGHUB_OFF) {
    root.querySelectorAll('select[data-setting="workflowSource"] option[value="own"]').forEach((o) => { o.disabled = true; });
    const rh = RH_KEYS.map((k) => '[data-setting="' + k + '"]').concat(['[data-rh-test]', '[data-rh-import]']).join(',');
    root.querySelectorAll(rh).forEach((c) => {
      c.disabled = true;
      c.title = RH_OFF_TITLE;
      const field = c.closest('.settings-field, .settings-row');
      if (field) field.classList.add('k4-rh-off');
    });
  }
  if (window.K4FreeMode && typeof K4FreeMode.isActive === 'function') {
    root.querySelectorAll('[data-setting="freeMode"]').forEach((c) => { c.checked = !!K4FreeMode.isActive(); });
  }
  // Only buttons navigate: the backup slots carry the same attribute, and a click inside the
  // mounted backup module must not take the user away.
  root.querySelectorAll('button[data-layout-open]').forEach((b) => b.addEventListener('click', () => { if (window.K4LayoutManager && typeof K4LayoutManager.open === 'function') K4LayoutManager.open(); }));
  root.querySelectorAll('button[data-account-backup]').forEach((b) => b.addEventListener('click', () => {
    if (window.K4RouteRegistry && typeof K4RouteRegistry.open === 'function') K4RouteRegistry.open('records/backup');
    else if (typeof navigateCard === 'function') navigateCard('settings', 3, { section: 'account-backup' });
  }));
  root.querySelectorAll('button[data-community-nav]').forEach((b) => b.addEventListener('click', () => { if (typeof navigateCard === 'function') navigateCard('settings', 0, { section: 'community' }); }));
  root.querySelectorAll('button[data-account-center]').forEach((b) => b.addEventListener('click', () => {
    if (window.K4AccountCenter && typeof K4AccountCenter.open === 'function') K4AccountCenter.open(b.dataset.accountCenter);
    else settingsToast('账号中心还没加载', 'warn', 2600);
  }));
  root.querySelectorAll('[data-setting]').forEach((ctrl) => {
    if (ctrl._k4Bound) return;
    ctrl._k4Bound = true;
    ctrl.addEventListener('input', () => { ctrl.dataset.settingEdited = '1'; });
    ctrl.addEventListener('change', (e) => {
      // The programmatic non-bubbling change of syncSettingControl only redraws the styled select.
      if (!e.isTrusted && e.bubbles === false) return;
      if (current()) settingsReadFields(root, ctrl);
    });
  });
  if (window.K4SignInForm) K4SignInForm.bind(root);
  root.querySelectorAll('[data-rh-test]').forEach((b) => b.addEventListener('click', () => settingsAction('RH 连接测试', async () => {
    settingsReadFields(root);
    if (!window.K4Workflows || typeof K4Workflows.testRunningHub !== 'function') throw new Error('RunningHub 模块没加载');
    await K4Workflows.testRunningHub({ url: settingsRuntime.runninghubUrl, key: settingsRuntime.runninghubKey });
    settingsToast('RH 连接测试通过；使用自己的 RH 余额', 'ok', 2400);
  })));
  root.querySelectorAll('[data-rh-import]').forEach((b) => b.addEventListener('click', () => settingsAction('RH 导入', async () => {
    settingsReadFields(root);
    const id = settingsText(settingsRuntime.rhWorkflowId).trim();
    if (!id) throw new Error('先填写 RH 工作流编号');
    if (!window.K4Workflows || typeof K4Workflows.importRunningHub !== 'function') throw new Error('RunningHub 模块没加载');
    const r = await K4Workflows.importRunningHub({ url: settingsRuntime.runninghubUrl, key: settingsRuntime.runninghubKey, workflowId: id, name: settingsRuntime.rhWorkflowName });
    settingsRefreshPresetList();
    const title = r && r.preset && r.preset.title ? r.preset.title : '';
    settingsToast('已保存到预设：' + title + (r && r.needsInputMapping ? '；多个图片入口需要作者补充映射' : ''), 'ok', 5000);
  })));
  root.querySelectorAll('button[data-go-community-cloud]').forEach((b) => b.addEventListener('click', () => {
    if (typeof navigateCard === 'function') navigateCard('community', 0, { section: 'cloud' });
  }));
  root.querySelectorAll('[data-forge-comfy-refresh]').forEach((b) => b.addEventListener('click', () => settingsAction('检查内置预设', async () => {
    if (!window.PRESETS || typeof PRESETS.refreshBuiltInComfyCatalog !== 'function') throw new Error('内置 ComfyUI 目录接口不可用');
    const r = await PRESETS.refreshBuiltInComfyCatalog();
    settingsRefreshPresetList();
    settingsToast('Forge→ComfyUI 预设已检查：新增 ' + (Number(r && r.added) || 0) + ' 条', 'ok', 3200);
  })));
  if (computeSlotsUi()) K4ComputeSlotsUi.bind(root);
  // The quota line is part of the page just drawn; it fills once the page is in place.
  if (typeof refreshGrsQuota === 'function') setTimeout(() => { refreshGrsQuota(); }, 0);
  if (window.K4ProviderSettings && typeof K4ProviderSettings.mount === 'function') { try { K4ProviderSettings.mount(root); } catch (e) { settingsReport('SETTINGS_OPERATION_FAILED', String(e && e.message ? e.message : e)); } }
  root.querySelectorAll('input[type=color][data-setting]').forEach((input) => {
    input.addEventListener('input', () => {
      if (!current()) return;
      settingsRuntime[input.dataset.setting] = input.value;
      delete input.dataset.unset;
      const reset = root.querySelector('[data-color-reset="' + input.dataset.setting + '"]');
      if (reset) reset.disabled = false;
      applyThemeColors();
    });
  });
  root.querySelectorAll('[data-color-reset]').forEach((b) => b.addEventListener('click', () => {
    if (!current()) return;
    const key = b.dataset.colorReset;
    settingsRuntime[key] = '';
    settingsSave();
    applyThemeColors();
    root.querySelectorAll('input[type=color][data-setting="' + key + '"]').forEach((i) => { i.dataset.unset = '1'; });
    b.disabled = true;
  }));
  shortcutBindRecording(root, current);
  root.querySelectorAll('[data-telemetry-toggle]').forEach((t) => t.addEventListener('change', () => {
    const tele = window.K4Telemetry;
    if (!tele || typeof tele.setEnabled !== 'function') return;
    tele.setEnabled(t.checked);
    if (t.checked && typeof tele.start === 'function') tele.start(); else if (!t.checked && typeof tele.stop === 'function') tele.stop();
    settingsToast(t.checked ? '已开启使用与报错上报' : '已关闭 —— 不会再发送任何数据', t.checked ? 'ok' : 'warn', 2600);
  }));
  debugBindButtons(root);
  bindNumControls(root);
  updateAlignTip(root);
  if (settingsDebugAtSave === null) settingsDebugAtSave = settingsRuntime.debugMode === true;
  root.querySelectorAll('[data-settings-save]').forEach((b) => b.addEventListener('click', () => {
    if (!current()) return;
    settingsReadFields(root);
    settingsToast('设置已保存', 'ok', 1400);
    const on = settingsRuntime.debugMode === true;
    if (on && !settingsDebugAtSave) settingsDebugSwitchedOn();
    settingsDebugAtSave = on;
  }));
  root.querySelectorAll('[data-settings-reset]').forEach((b) => b.addEventListener('click', () => { if (current()) settingsResetDefaults(); }));
}

// The debug switch as the last save left it: switched on since then, the save says what the
// debug lines will show.
let settingsDebugAtSave = null;
function settingsDebugSwitchedOn() {
  setTimeout(() => {
    if (typeof dbg === 'function') dbg('调试模式', '已开启 · 运行状态会实时弹在这里', 'ok');
    setTimeout(() => {
      let engine = null;
      try { engine = window.MATCHENGINE && typeof MATCHENGINE.status === 'function' ? MATCHENGINE.status() : null; } catch (_) { engine = null; }
      const colour = engine && engine.available === true ? '在线 档' + engine.tier + ' · ' + (engine.device || '') : '未启用（用本机算法）';
      const max = typeof aiBatchMax === 'function' ? aiBatchMax() : AI_BATCH_MAX;
      if (typeof dbg === 'function') dbg('环境', '校色引擎' + colour + ' · 单次上限 ' + max + ' 张');
    }, 900);
  }, 200);
}

function settingsRefreshPresetList() {
  if (window.PRESETUI && typeof PRESETUI.refreshListOnly === 'function') { try { PRESETUI.refreshListOnly(); } catch (e) { settingsReport('SETTINGS_OPERATION_FAILED', '预设列表刷新：' + (e && e.message ? e.message : e)); } }
}

// The detail layer keeps a drawn page unless the move is animated (a new zone); a workspace
// body always gets page 0, drawn at once.
function fillSettingsDetail(animate, dir, workspaceBody) {
  const inWorkspace = !!workspaceBody;
  const body = inWorkspace ? workspaceBody : (typeof dzBodyEl === 'function' ? dzBodyEl() : document.getElementById('dcBody'));
  if (!body) return;
  const page = inWorkspace ? 0 : (typeof dzZoneSel === 'function' ? dzZoneSel() : 0);
  if (!inWorkspace && !animate && settingsPanelForZone(page)) return;
  const write = () => {
    if (!inWorkspace && typeof dzDetailTitle === 'function') dzDetailTitle(dzZoneLabel(dzCur(), page) || '设置');
    if (window.K4CardManager && typeof K4CardManager.mount === 'function') K4CardManager.mount('settings', body, page);
    else if (window.K4CardArchitecture && typeof K4CardArchitecture.settings === 'function') K4CardArchitecture.settings(body, page);
  };
  if (!inWorkspace && typeof specialDetailFill === 'function') specialDetailFill(write, animate, dir);
  else write();
}
function settingsPanelForZone(zone) {
  const body = typeof dzBodyEl === 'function' ? dzBodyEl() : document.getElementById('dcBody');
  return body ? body.querySelector('.settings-panel[data-settings-zone="' + String(Number(zone) || 0) + '"]') : null;
}
function openServiceWorkspace(section) {
  if (typeof navigateCard === 'function') return navigateCard('settings', 0, { section: section || 'account' });
  return null;
}

// Shortcuts and free mode follow the machine, not the account: a reset keeps them.
function settingsResetDefaults() {
  try { localStorage.removeItem(settingsStorageKey()); } catch (_) {}
  const machine = machineSettingsRead();
  if (settingsIsObject(machine)) {
    for (const k of THEME_MACHINE_KEYS) delete machine[k];
    settingsWriteJson(machineSettingsKey(), machine);
  }
  location.reload();
}
function checkpointIntervalValue() {
  const n = Number(settingsRuntime.checkpointIntervalMin);
  if (settingsRuntime.checkpointIntervalMin === '' || settingsRuntime.checkpointIntervalMin === null || !Number.isFinite(n)) return 5;
  return Math.min(60, Math.max(1, Math.round(n)));
}

// ── Appearance ──
// Applied by settings/appearance.js, configured near the top of this part.
function hexToRgb(...args) { return K4Appearance.hexToRgb(...args); }
function hexToHsl(...args) { return K4Appearance.hexToHsl(...args); }
function isLightColor(...args) { return K4Appearance.isLightColor(...args); }
function settingsApplyAppearance(...args) { return K4Appearance.settingsApplyAppearance(...args); }
function applyThemeColors(...args) { return K4Appearance.applyThemeColors(...args); }

// ── Global shortcuts: text, recording, registration and what each does ──
// Held by settings/global-shortcuts.js, configured near the top of this part; the names below
// are the ones the settings page, the generation card, the tutorial and free mode call.
function normalizeShortcutValue(...args) { return K4GlobalShortcuts.normalizeShortcutValue(...args); }
function eventShortcutValue(...args) { return K4GlobalShortcuts.eventShortcutValue(...args); }
function shortcutMatchesEvent(...args) { return K4GlobalShortcuts.shortcutMatchesEvent(...args); }
function formatShortcutValue(...args) { return K4GlobalShortcuts.formatShortcutValue(...args); }
function shortcutTitle(...args) { return K4GlobalShortcuts.shortcutTitle(...args); }
function ariaShortcutValue(...args) { return K4GlobalShortcuts.ariaShortcutValue(...args); }
function shortcutApplyIfChanged(...args) { return K4GlobalShortcuts.shortcutApplyIfChanged(...args); }
function shortcutApplyToMain(...args) { return K4GlobalShortcuts.shortcutApplyToMain(...args); }
function toggleCollapseByShortcut(...args) { return K4GlobalShortcuts.toggleCollapseByShortcut(...args); }
function shortcutOnGeneration(...args) { return K4GlobalShortcuts.shortcutOnGeneration(...args); }
function shortcutOnReference(...args) { return K4GlobalShortcuts.shortcutOnReference(...args); }
function shortcutOnCollapse(...args) { return K4GlobalShortcuts.shortcutOnCollapse(...args); }
function shortcutOnProvider(...args) { return K4GlobalShortcuts.shortcutOnProvider(...args); }
function freeCompactSummary(...args) { return K4GlobalShortcuts.freeCompactSummary(...args); }
function shortcutBindRecording(...args) { return K4GlobalShortcuts.shortcutBindRecording(...args); }
K4GlobalShortcuts.install();

// ── Alignment block (the capability block the settings card's "对齐与校色" takes) ──
const ALIGN_TIPS = {
  mesh: '<b>快速对齐</b>：只允许画面整体轻微扭动。<br>⭐ <b>它扭得少，正是它的安全之处</b> —— 它<u>扭不动</u>「眼睛放大一圈」这种局部改动，所以不会把 AI 修脸的成果撤销掉。',
  off: '<b>不对齐</b>：完全不动几何。重采样带来的漂移会保留。',
};
function alignSettingsMarkup() {
  return settingsSection('对齐与校色', settingsGrid(SC('autoAlign', '自动对齐', 'checkbox'),
    SC('alignMode', '用哪种', 'select', [['mesh', '快速对齐（推荐）'], ['off', '不对齐']]),
    SC('colorMatchMode', '校色方式', 'select', [['off', '不校色 —— 保持 AI 原本的颜色'], ['global', '全局 —— 整张图按颜色配平，不看位置（AI 大改内容时整体颜色会被带偏）'],
      ['precise', '精准 —— 按位置把原图颜色换回来（AI 改过的地方会出鬼影）'], ['hybrid', '混合 —— 只校内容没变的地方（偏保守，但最不容易出鬼影）']]))
    + settingsNote('生图服务会把图缩放到它自己的比例再缩回来，两次重采样会让没改的地方也挪一点，所以要对齐。')
    + '<p class="settings-note align-tip" data-align-tip></p>'
    + settingsNote('对齐管位置，校色管颜色，两个分开开关。'));
}
// The tip is our own fixed markup chosen by the setting's value, never the value itself.
function updateAlignTip(root) {
  const tip = ALIGN_TIPS[settingsText(settingsRuntime.alignMode) || 'mesh'] || '';
  (root || document).querySelectorAll('[data-align-tip]').forEach((n) => { n.innerHTML = tip; });
}

// ── Checkpoint host ──
// The run cache's checkpoints are hosted by K4CheckpointAdmin; the controller it creates is
// the one the generation and the task view ask before they write.
if (window.K4CheckpointAdmin) K4CheckpointAdmin.configure({
  controller: () => checkpointController,
  intervalMs: () => checkpointIntervalMs(),
  capacityBytes: () => checkpointCapacityBytes(),
  link: (action, params, options) => linkQueue(action, params, options),
  linkResultMessage: (result) => linkResultMessage(result),
  toast: (text, level, ms) => settingsToast(text, level, ms),
  recordsToast: (text, level) => (typeof recordsToast === 'function' ? recordsToast(text, level) : null),
  recordsChanged: () => { if (typeof broadcastRecordsChanged === 'function') broadcastRecordsChanged(); },
});
function checkpointSizeText(bytes) { return window.K4CheckpointAdmin ? K4CheckpointAdmin.sizeText(bytes) : String(bytes); }
function checkpointCreateController() {
  if (checkpointController || !window.K4CheckpointAdmin) return checkpointController;
  checkpointController = K4CheckpointAdmin.createController();
  if (checkpointController && typeof checkpointController.setEnabled === 'function') checkpointController.setEnabled(settingsRuntime.checkpointEnabled === true);
  return checkpointController;
}
checkpointCreateController();

// ── Debug card content ──
// Held by settings/debug-card.js, configured near the top of this part.
function debugMarkup(...args) { return K4DebugCard.debugMarkup(...args); }
function debugBindButtons(...args) { return K4DebugCard.debugBindButtons(...args); }

// ── Compute slots and custom-channel profiles ────────────────────────────────────────
// Drawn and applied by their settings module; the record, its save and the generation card's
// menu are handed over here. The names below are the main page's names for that glue.
if (window.K4ComputeSlotsUi) K4ComputeSlotsUi.configure({
  settings: () => settingsRuntime,
  save: () => settingsSave(),
  toast: (text, level, ms) => settingsToast(text, level, ms),
  vault: () => settingsVault,
  syncControl: (key) => syncSettingControl(key),
  rawModelRows: (slot) => (typeof aiModelOptionsRaw === 'function' && aiModelSlot() === slot
    ? aiModelOptionsRaw().filter((r) => Array.isArray(r) && !settingsText(r[1]).includes(AI_CURRENT_MARK)) : null),
  menuRows: () => (typeof aiModelOptions === 'function' ? aiModelOptions().filter((r) => Array.isArray(r) && !settingsText(r[1]).includes(AI_CURRENT_MARK)) : []),
  runtime: () => aiRuntime,
  saveRuntime: () => { if (typeof aiSaveValidationTemp === 'function') aiSaveValidationTemp(); },
  renderCard: () => { if (typeof renderGenerationCardFields === 'function') renderGenerationCardFields(); },
  changed: () => { if (window.K4ProviderSettings) K4ProviderSettings.changed(); },
});
function computeSlotsUi() { return window.K4ComputeSlotsUi || null; }
function computeSlotLabel(slot) { return computeSlotsUi() ? K4ComputeSlotsUi.label(slot) : settingsText(slot); }
function aiModelDisplay(slot, id) { return computeSlotsUi() ? K4ComputeSlotsUi.modelDisplay(slot, id) : settingsText(id); }
function aiTaskChannelText(task) { return computeSlotsUi() ? K4ComputeSlotsUi.taskChannelText(task) : ''; }
function computeSlotOrderList() { return computeSlotsUi() ? K4ComputeSlotsUi.order() : ['aji', 'momo', 'grs', 'other']; }
function computeSlotEditorPaint() { if (computeSlotsUi()) K4ComputeSlotsUi.paintEditor(); }
function computeSlotEditorChange(event) { if (computeSlotsUi()) K4ComputeSlotsUi.editorChange(event); }
function computeSlotEditorClick(event) { if (computeSlotsUi()) K4ComputeSlotsUi.editorClick(event); }
function otherProfilesPaint() { if (computeSlotsUi()) K4ComputeSlotsUi.paintProfiles(); }
function computeSlotRefreshLabels() { if (computeSlotsUi()) K4ComputeSlotsUi.refreshLabels(); }
function otherProfilesKeysReady() { return computeSlotsUi() ? K4ComputeSlotsUi.keysReady() : true; }
function otherProfilesState() { return computeSlotsUi() ? K4ComputeSlotsUi.profilesState() : null; }
function otherProfilesCommit(state) { return computeSlotsUi() ? K4ComputeSlotsUi.profilesCommit(state) : null; }
function otherProfilesRun(step) { return computeSlotsUi() ? K4ComputeSlotsUi.runProfiles(step) : null; }
function otherProfilesBind(box) { if (computeSlotsUi()) K4ComputeSlotsUi.bindProfiles(box); }
function providerCycleByShortcut() { return computeSlotsUi() ? K4ComputeSlotsUi.cycle() : false; }
// The shortcut handler of the generation card calls this name.
const cycleProvider = providerCycleByShortcut;

// ── Host of the provider block ───────────────────────────────────────────────────────
// The block is configured from a file loaded after this script; what it needs of the runtime
// is handed over here, where the runtime's bindings are in scope.
function providerSettingsHost() {
  return {
    settings: () => settingsRuntime,
    runtime: () => aiRuntime,
    read: (container) => settingsReadFields(container),
    raceLines: () => providerLinesMaybeRace(true),
    // Resolves once the vault holds the changed keys, so an adopted address never leaves the
    // old service's key stored behind it.
    apply: async (patch) => {
      Object.assign(settingsRuntime, patch || {});
      for (const k of Object.keys(patch || {})) {
        if (SECRET_SETTING_KEYS.includes(k) && settingsVault && typeof settingsVault.markEdited === 'function') settingsVault.markEdited(k);
        syncSettingControl(k);
      }
      await settingsSave();
    },
    confirm: (spec) => new Promise((resolve) => {
      if (!window.UI || typeof UI.dialog !== 'function') { resolve(false); return; }
      let settled = false;
      const done = (v) => { if (!settled) { settled = true; resolve(v); } };
      UI.dialog({ level: 'info', title: spec.title, body: spec.body, detail: spec.detail, confirm: '采用地址', cancel: '取消', onConfirm: () => done(true), onCancel: () => done(false) });
    }),
    openExternal: (url) => (window.uiwin && typeof uiwin.openExternalUrl === 'function' ? uiwin.openExternalUrl(url) : false),
  };
}
