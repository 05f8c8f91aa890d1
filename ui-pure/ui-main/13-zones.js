// ui-main/13-zones — the settings card's big-zone host: old section names resolved to the
// card's sections, the component mounted once and opened at the route's section, the big zone
// shown, and the read-only state record behind the "关于软件" section.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const SETTINGS_SECTION_TAB = Object.freeze({
  account: 'account',
  billing: 'credits', costs: 'credits', credits: 'credits',
  keys: 'keysync',
  own: 'provider', provider: 'provider', providers: 'provider',
  platform: 'imagecompute', compute: 'imagecompute',
  local: 'comfy',
  workflow: 'engine',
  align: 'align', color: 'align', 'auto-align': 'align', colormatch: 'align', render: 'align',
  output: 'output', generation: 'output',
  return: 'return',
  appearance: 'theme', interface: 'theme', content: 'theme',
  layout: 'layout', 'layout-restore': 'layout',
  interaction: 'interaction',
  tools: 'checkpoint', storage: 'checkpoint', advanced: 'checkpoint',
  'account-backup': 'backup',
  'backup-preferences': 'autobackup',
  assistant: 'assistant',
  privacy: 'permissions',
  'software-recovery': 'recovery',
  photoshop: 'photoshop',
  support: 'support',
  service: 'notices',
  community: 'community',
});
const GENERATION_ALIGN_ROUTE = 'generation:align';
const SETTINGS_INDEX_TABS = ['account', 'checkpoint', 'theme', 'checkpoint'];
let settingsCard = null;

function settingsTabIdFromSection(section, index) {
  const s = section === undefined || section === null ? '' : String(section);
  if (s && Object.prototype.hasOwnProperty.call(SETTINGS_SECTION_TAB, s)) return SETTINGS_SECTION_TAB[s];
  if (s && window.SETTINGS_TABS_INDEX && SETTINGS_TABS_INDEX[s]) return s;
  const i = Number(index);
  return Number.isInteger(i) && i >= 0 && i < SETTINGS_INDEX_TABS.length ? SETTINGS_INDEX_TABS[i] : 'account';
}

function settingsCardMount() {
  if (settingsCard) return settingsCard;
  const zone = document.getElementById('settingsZone');
  if (!zone || !window.K4SettingsCard || typeof K4SettingsCard.create !== 'function') return null;
  const arch = window.K4CardArchitecture;
  settingsCard = K4SettingsCard.create({
    zone,
    tabs: K4SettingsCard.SETTINGS_TABS,
    search: {},
    host: {
      render: (body) => (arch && typeof arch.settingsPage === 'function' ? arch.settingsPage(body) : undefined),
      onError: (e) => settingsReport('SETTINGS_OPERATION_FAILED', String(e && e.message ? e.message : e)),
      expandAncestors: (node) => (arch && typeof arch.expandAncestors === 'function' ? arch.expandAncestors(node) : false),
    },
  });
  if (!settingsCard) return null;
  settingsCard.mount();
  // An account switch: the old account's fields (which may show its keys) leave at once, the
  // new account's page follows one tick later.
  window.addEventListener('lumivander:storage-context', () => {
    if (!settingsCard.isOpen()) return;
    settingsCard.invalidate();
    setTimeout(() => settingsCard.reload(), 0);
  });
  return settingsCard;
}

function settingsBigZoneShown(zone) { return !!zone && zone.style.display !== 'none' && zone.classList.contains('show'); }
function settingsOpenZone() {
  const zone = document.getElementById('settingsZone');
  if (zoneCloseTimer) { clearTimeout(zoneCloseTimer); zoneCloseTimer = null; }
  if (allCloseTimer) { clearTimeout(allCloseTimer); allCloseTimer = null; }
  zoneOpen = true;
  if (zonesEl) { zonesEl.classList.remove('closing'); zonesEl.classList.add('show'); }
  if (!zone) return;
  const was = settingsBigZoneShown(zone);
  zone.style.display = '';
  zone.classList.add('show');
  if (!was) {
    for (const g of zone.querySelectorAll(':scope > .sc-rail > .z-glow, :scope > .sc-rail > .z-bright')) {
      g.classList.remove('play'); void g.offsetWidth; g.classList.add('play');
    }
  }
  // A hidden element cannot be scrolled: the jump made while opening had no effect.
  requestAnimationFrame(() => { if (settingsCard) settingsCard.scrollToAnchor(settingsCard.currentTab(), false); });
}
// Other cards' zones never show the settings column behind them.
function settingsHideZoneUnlessCurrent() {
  const zone = document.getElementById('settingsZone');
  if (!zone) return;
  const mine = typeof cards !== 'undefined' && Array.isArray(cards) && cards[cur] && cards[cur].dataset.card === 'settings';
  if (!mine) { zone.style.display = 'none'; zone.classList.remove('show'); }
}
(function settingsZoneStartHidden() {
  const zone = document.getElementById('settingsZone');
  if (zone) zone.style.display = 'none';
})();

const settingsFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
async function settingsRoute(target, options) {
  const o = options && typeof options === 'object' ? options : {};
  const body = document.getElementById('dcBody');
  if (typeof isCollapsed !== 'undefined' && isCollapsed && typeof setCollapsed === 'function') setCollapsed(false);
  if (typeof layoutHidden !== 'undefined' && layoutHidden && typeof layoutHidden.delete === 'function') layoutHidden.delete(target);
  lastDir = 1;
  cur = target;
  if (window.K4FreeMode && typeof K4FreeMode.expandGroup === 'function') { try { K4FreeMode.expandGroup('card:settings'); } catch (_) {} }
  if (typeof setStack === 'function') setStack();
  zoneSel = 0;
  if (typeof fillZonesNow === 'function') fillZonesNow();
  if (typeof updateZoneBg === 'function') updateZoneBg(cur);
  const detail = document.getElementById('detail');
  if (detail) detail.classList.remove('show', 'closing');
  if (body) body.textContent = '';
  if (o.section === GENERATION_ALIGN_ROUTE) {
    await navigateCard('generation', 3, { highlight: '[data-sec-anchor="align"]' });
    return { body, cancelled: false, settings: false };
  }
  const tab = settingsTabIdFromSection(o.section, o.index);
  const card = settingsCardMount();
  if (card) card.open(tab, o.section === undefined ? null : o.section);
  settingsOpenZone();
  if (card) {
    await settingsFrames();
    const zone = document.getElementById('settingsZone');
    const sel = o.highlight || (tab === 'layout' ? '[data-layout-section]' : '');
    let node = null;
    try { node = sel && zone ? zone.querySelector(sel) : null; } catch (_) { node = null; }
    if (node) {
      if (window.K4CardArchitecture && typeof K4CardArchitecture.expandAncestors === 'function') K4CardArchitecture.expandAncestors(node);
      if (node.getClientRects().length) {
        const flash = node.closest('.settings-row, .settings-field, .tgl, label') || node;
        if (o.highlight && typeof flash.scrollIntoView === 'function') flash.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
        flash.classList.add('route-highlight');
        setTimeout(() => flash.classList.remove('route-highlight'), 3300);
      }
    }
  }
  return { body, cancelled: false, settings: true };
}

// ── "关于软件": a state record with no passwords, keys or prompts in it ──
function aboutScrub(message) {
  return String(message || '')
    .replace(/(bearer\s+)\S+/gi, '$1***')
    .replace(/\b(sk|pk|rk)-[A-Za-z0-9_-]{6,}/g, '$1-***')
    .replace(/[A-Za-z0-9_-]{24,}/g, (m) => (/^(sk|pk|rk)-\*\*\*$/.test(m) ? m : '***'))
    .slice(0, 200);
}
function aboutProblems(lines) {
  const out = [];
  for (const line of Array.isArray(lines) ? lines : []) {
    const level = String((line && line.level) || '');
    if (level !== 'error' && level !== 'warn') continue;
    const message = aboutScrub(line.message || line.text);
    const at = out.findIndex((e) => e.level === level && e.message === message);
    if (at >= 0) {
      const e = out.splice(at, 1)[0];
      e.count += 1;
      e.at = line.at || line.time || e.at;
      out.push(e);
    } else out.push({ at: line.at || line.time || '', level, from: line.dir || line.from || '', message, count: 1 });
    while (out.length > 20) out.shift();
  }
  return out;
}
function K4AboutInfo() {
  const guard = (fn, d) => { try { const v = fn(); return v === undefined ? d : v; } catch (_) { return d; } };
  const v = window.K4_VERSION || {};
  const st = guard(() => (window.K4Backend ? K4Backend.state() : {}), {}) || {};
  const mem = guard(() => (performance && performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1048576) + ' / ' + Math.round(performance.memory.jsHeapSizeLimit / 1048576) + ' MB' : ''), '');
  return {
    app: v.app || v.version || '?', channel: v.channel || '', date: v.date || '',
    backendUrl: st.baseUrl || settingsRuntime.backendUrl || '', signedIn: !!st.signedIn, account: guard(() => (st.account && st.account.email) || '', ''),
    uxpConnected: guard(() => !!(typeof linkRuntime !== 'undefined' && linkRuntime.connected), false),
    uxpBackground: guard(() => !!(typeof linkRuntime !== 'undefined' && linkRuntime.background), false),
    uxpVersion: guard(() => (typeof linkRuntime !== 'undefined' && linkRuntime.pluginVersion) || '', ''),
    engine: guard(() => (typeof mattingEngineSnapshot === 'function' ? mattingEngineSnapshot() : null), null),
    qwen: guard(() => (window.K4QwenMode && typeof K4QwenMode.state === 'function' ? K4QwenMode.state() : null), null),
    tasks: guard(() => document.querySelectorAll('#tasks .task-card').length, 0),
    memory: mem,
    ua: guard(() => navigator.userAgent, ''),
    problems: guard(() => aboutProblems(typeof linkLogLines === 'function' ? linkLogLines() : []), []),
  };
}
window.K4AboutInfo = K4AboutInfo;

function renderSettingsCardFields() {
  const foot = document.querySelector('[data-settings-foot]');
  if (foot) foot.textContent = '连接 · 积分 · 外观 · 工具 · 客服';
}

// The about rows and the diagnostics copy; the text holds no key (the record has none).
function settingsAboutText(info) {
  const i = info || K4AboutInfo();
  const lines = ['画匣 K4 ' + i.app + (i.channel ? ' · ' + i.channel : '') + (i.date ? ' · ' + i.date : ''),
    '后台：' + (i.backendUrl || '（没设）') + ' · ' + (i.signedIn ? '已登录' : '未登录'),
    'PS 插件：' + (i.uxpConnected ? '已连接' + (i.uxpBackground ? '（后台）' : '') : '没连上') + (i.uxpVersion ? ' · ' + i.uxpVersion : ''),
    '任务卡：' + i.tasks + (i.memory ? ' · 内存 ' + i.memory : ''), 'UA：' + i.ua];
  for (const p of i.problems || []) lines.push('[' + p.level + '] ' + p.message + (p.count > 1 ? ' ×' + p.count : ''));
  return lines.join('\n');
}
function settingsAboutMount(target) {
  const i = K4AboutInfo();
  const row = (key, value) => {
    const r = document.createElement('div');
    r.className = 'settings-about-row';
    const k = document.createElement('span'); k.className = 'settings-about-key'; k.textContent = key;
    const v = document.createElement('span'); v.className = 'settings-about-value'; v.textContent = value;
    r.append(k, v);
    target.appendChild(r);
  };
  row('版本', i.app + (i.channel ? ' · ' + i.channel : ''));
  row('连的后台', (i.backendUrl || '（没设）') + (i.signedIn ? ' · 已登录' : ' · 未登录'));
  row('PS 插件', i.uxpConnected ? '已连接' + (i.uxpVersion ? ' · ' + i.uxpVersion : '') : '没连上');
  const acts = document.createElement('div');
  acts.className = 'settings-actions';
  const copy = document.createElement('button');
  copy.type = 'button';
  copy.className = 'settings-btn';
  copy.textContent = '复制诊断信息';
  copy.addEventListener('click', () => {
    const text = settingsAboutText();
    const done = () => { if (window.UI && typeof UI.toast === 'function') UI.toast('诊断信息已复制', 'ok', 1800); };
    Promise.resolve().then(() => navigator.clipboard.writeText(text)).then(done, (e) => settingsReport('SETTINGS_OPERATION_FAILED', '复制诊断信息：' + String(e && e.message ? e.message : e)));
  });
  acts.appendChild(copy);
  target.appendChild(acts);
  return null;
}
