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
    } else out.push({ at: line.at || line.time || '', level, from: line.direction || line.from || '', message, count: 1 });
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
    uxpVersion: guard(() => (typeof linkRuntime !== 'undefined' && (linkRuntime.bridgeVersion || linkRuntime.pluginVersion)) || '', ''),
    engine: guard(() => (typeof mattingEngineSnapshot === 'function' ? mattingEngineSnapshot() : null), null),
    qwen: guard(() => (window.K4QwenMode && typeof K4QwenMode.state === 'function' ? K4QwenMode.state() : null), null),
    tasks: guard(() => document.querySelectorAll('#tasks .task-card').length, 0),
    memory: mem,
    ua: guard(() => navigator.userAgent, ''),
    problems: guard(() => aboutProblems(typeof linkRuntime !== 'undefined' ? linkRuntime.logs : []), []),
  };
}
window.K4AboutInfo = K4AboutInfo;

function renderSettingsCardFields() {
  const foot = document.querySelector('[data-settings-foot]');
  if (foot) foot.textContent = '连接 · 积分 · 外观 · 工具 · 客服';
}

// The about rows and the diagnostics copy; the text holds no key (the record has none).
const aboutState = { health: null };   // null: asking; false: failed; else {version, build}
function aboutVersionDate(i) { return i.channel ? i.channel + (i.date ? ' · ' + i.date : '') : ''; }
function aboutUpdaterText() {
  const u = window.K4AppUpdate;
  try { return u && typeof u.describe === 'function' ? String(u.describe() || '') : '没加载'; } catch (_) { return '没加载'; }
}
function aboutRows(i) {
  const rows = [];
  rows.push(['软件版本', i.app + (i.channel ? '（' + aboutVersionDate(i) + '）' : '')]);
  let ps;
  if (i.uxpConnected) {
    ps = '已连接' + (i.uxpBackground ? ' · PS 在后台（PS 放后台时插件问话变慢，切回 PS 就正常）' : '') + ' · ' + (i.uxpVersion || '版本未知');
    if (i.uxpVersion && i.app && i.app !== '?' && i.uxpVersion !== i.app) ps += ' ⚠ 跟软件版本不一样：到「Photoshop 联动」点修复安装';
  } else ps = '没连上（在 PS 里打开画匣插件面板就会连）';
  rows.push(['PS 插件', ps]);
  const h = aboutState.health;
  rows.push(['后台', (i.backendUrl || '未设置') + ' · ' + (h === null ? '正在问…' : h === false ? '连不上' : '线上 ' + (h.version || '') + '（指纹 ' + String(h.build || '').slice(0, 12) + '）')]);
  rows.push(['账号', i.signedIn ? (i.account || '已登录') : '没登录']);
  const e = i.engine;
  rows.push(['本机引擎', e && e.available ? '在运行' + (e.device ? ' · ' + e.device : '') : e ? '没在运行（用到时自动启动，空闲 10 分钟自动关）' : '没装（精简包没带引擎）']);
  const lim = i.qwen && i.qwen.limits;
  if (lim) rows.push(['云端开源模型', '一次最多 ' + (lim.maxBatch || '不限') + ' 张 · 同时 ' + (lim.concurrent || 1) + ' 张' + (lim.admin ? ' · 管理员' : lim.student ? ' · 学员' : '')]);
  rows.push(['界面内存', i.memory || '读不到']);
  rows.push(['软件更新', aboutUpdaterText()]);
  return rows;
}
function settingsAboutText(info) {
  const i = info || K4AboutInfo();
  const h = aboutState.health;
  const two = (n) => String(n).padStart(2, '0');
  const stamp = (d) => d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  const lines = [
    '软件 ' + [i.app, i.channel, i.date].filter(Boolean).join(' '),
    'PS 插件 ' + (i.uxpVersion || (i.uxpConnected ? '已连接' : '没连上')),
    '后台 ' + (i.backendUrl || '') + ' ' + (h && h !== false ? '线上 ' + (h.version || '') + ' ' + (h.build || '') : h === false ? '连不上' : '未知'),
    '登录 ' + (i.signedIn ? '是' : '否'),
    '引擎 ' + (i.engine ? JSON.stringify(i.engine) : '没装'),
    '开源模型 ' + (i.qwen ? JSON.stringify(i.qwen) : '无'),
    '任务数 ' + i.tasks,
    '界面内存 ' + (i.memory || ''),
    '更新 ' + aboutUpdaterText(),
    '系统 ' + i.ua,
    '时间 ' + stamp(new Date()),
  ];
  if (typeof window.K4DiagExtra === 'function') { try { for (const l of [].concat(K4DiagExtra() || [])) lines.push(String(l)); } catch (_) {} }
  const probs = i.problems || [];
  lines.push('—— 最近的报错 / 警告（' + (probs.length ? probs.length + ' 种，一样的合并了，最新的在最后' : '没有') + '）——');
  for (const p of probs) {
    const t = p.at ? new Date(p.at) : null;
    lines.push((t && !Number.isNaN(t.getTime()) ? stamp(t) + ' ' : '') + '[' + (p.level === 'error' ? '错误' : '警告') + (p.from ? ' · ' + p.from : '') + '] ' + p.message + (p.count > 1 ? '（×' + p.count + '）' : ''));
  }
  return lines.join('\n');
}
function settingsAboutMount(target) {
  const el = (tag, cls, parent, text) => { const n = document.createElement(tag); if (cls) n.className = cls; if (text != null) n.textContent = text; if (parent) parent.appendChild(n); return n; };
  const rowsBox = el('div', 'settings-about-rows', target);
  rowsBox.setAttribute('data-about-rows', '');
  const paint = () => {
    rowsBox.textContent = '';
    for (const [k, v] of aboutRows(K4AboutInfo())) {
      const r = el('div', 'settings-about-row', rowsBox);
      el('span', 'settings-about-key', r, k);
      el('span', 'settings-about-value', r, v);
    }
  };
  paint();
  const acts = el('div', 'settings-actions', target);
  const status = el('p', 'settings-note sc-status', target);
  status.setAttribute('role', 'status');
  const btn = (label, cls) => { const b = el('button', 'settings-btn' + (cls ? ' ' + cls : ''), acts, label); b.type = 'button'; return b; };
  btn('复制诊断信息', 'primary').addEventListener('click', async () => {
    paint();
    const text = settingsAboutText();
    let ok = false;
    try { await navigator.clipboard.writeText(text); ok = true; } catch (_) {
      const ta = el('textarea', '', document.body);
      ta.value = text;
      ta.select();
      try { ok = document.execCommand('copy'); } catch (__) { ok = false; }
      ta.remove();
    }
    status.textContent = ok ? '已复制。报问题时直接粘贴给客服（里面没有密码和 Key）。' : '没能自动复制 —— 下面这段手动选中复制：\n' + text;
  });
  btn('检查更新').addEventListener('click', async () => {
    const u = window.K4AppUpdate;
    if (!u || typeof u.check !== 'function') { status.textContent = '这一份没有在线更新。'; return; }
    status.textContent = '正在检查更新…';
    try { await u.check({ manual: true }); } catch (_) { /* the description says what happened */ }
    paint();
    const downloading = !!(typeof u.downloading === 'function' && u.downloading());
    status.textContent = aboutUpdaterText() + (downloading ? '。下好了会弹卡问你要不要安装。' : '');
  });
  const tut = window.K4TutorialLauncher;
  const pending = tut && typeof tut.pendingChapters === 'function' ? Number(tut.pendingChapters()) || 0 : 0;
  btn(pending ? '重新看教程（还有 ' + pending + ' 章没看）' : '重新看教程').addEventListener('click', async () => {
    if (!tut || typeof tut.open !== 'function') { status.textContent = '这一份没有新手教程。'; return; }
    const r = await Promise.resolve().then(() => tut.open()).catch((e) => ({ ok: false, error: e && e.message }));
    status.textContent = r && r.ok === false ? '教程没打开：' + (r.error || '未知原因') : '教程已打开（全屏）。随时点右上角「跳过教程」或按 Esc 退出。';
  });
  if (window.K4Setup && window.K4Onboarding) {
    btn('重新打开新手引导').addEventListener('click', async () => {
      status.textContent = '正在打开新手引导（全屏）…';
      try { await K4Onboarding.open(); status.textContent = '新手引导已打开（全屏）。随时点右上角「关闭」。'; } catch (e) { status.textContent = '新手引导没打开：' + (e && e.message ? e.message : e); }
    });
  }
  const credits = window.K4ModelCredits;
  if (credits && Array.isArray(credits.list) && credits.list.length) {
    const d = el('details', 'settings-about-models', target);
    el('summary', '', d, '用到的模型（' + credits.list.length + ' 个）与许可证');
    const groups = [];
    for (const m of credits.list) if (!groups.includes(m.group)) groups.push(m.group);
    for (const g of groups) {
      el('h4', '', d, g);
      for (const m of credits.list.filter((x) => x.group === g)) {
        const r = el('div', 'settings-about-model', d);
        el('b', '', r, m.name);
        el('div', '', r, [m.use, m.where, m.by].filter(Boolean).join(' · '));
        el('div', '', r, '许可证：' + m.license + (m.nonCommercial ? ' ⚠ 非商业' : ''));
        if (m.url && /^https?:\/\//i.test(m.url)) el('div', '', r, m.url);
      }
    }
    el('p', 'settings-note', d, credits.note);
  }
  const b = window.K4Backend;
  aboutState.health = null;
  if (b && typeof b.publicHealth === 'function') {
    Promise.resolve().then(() => b.publicHealth()).then((r) => { aboutState.health = r && typeof r === 'object' ? r : false; }, () => { aboutState.health = false; })
      .then(() => { if (rowsBox.isConnected) paint(); });
  } else aboutState.health = false;
  return null;
}
