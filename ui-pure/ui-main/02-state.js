// ui-main/02-state — the core page state every other part reads: which main cards exist and
// at which index, the current card, the open and selected second-level zone, the pile's
// order and visibility, the collapse state and the page's view of the Photoshop link; the
// zone table with the one writer of zone icons and zone selection; the background slots of
// cards, zones and the detail. Plain top-level bindings, created once in this order, because
// later parts use them during their own start-up (a binding read before its declaration ran
// stops the whole script).
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const stackEl = document.getElementById('stack');
const zonesEl = document.getElementById('zones');
const detailEl = document.getElementById('detail');

// Main cards in document order; indices are looked up by name so a card inserted elsewhere
// moves the constants without touching code (an absent card is -1).
const cards = stackEl ? Array.from(stackEl.querySelectorAll('.block-card')) : [];
const N = cards.length;
function cardIndexOf(id) { return cards.findIndex((c) => c.getAttribute('data-card') === id); }
const CARD_GENERATION = cardIndexOf('generation');
const CARD_PRESETS = cardIndexOf('presets');
const CARD_SETTINGS = cardIndexOf('settings');
const CARD_ENGINES = cardIndexOf('engines');
const CARD_HISTORY = cardIndexOf('history');
const CARD_PROJECTS = cardIndexOf('projects');
const CARD_ASSISTANT = cardIndexOf('assistant');
const CARD_DEBUG = cardIndexOf('debug');
const CARD_FEEDBACK = cardIndexOf('feedback');
const CARD_COMMUNITY = cardIndexOf('community');
const CARD_MIDJOURNEY = cardIndexOf('midjourney');
const CARD_TEACH = cardIndexOf('teach');

// Card-module instances of the single-panel cards; their hosts create them later. Declared
// this early because the zone sync reads them during start-up.
let generationCard = null;
let assistantCard = null;
let feedbackCard = null;
let communityCard = null;
let midjourneyCard = null;
let teachCard = null;

let cur = 0;
let zoneOpen = false;
let zoneSel = 0;
let presetZoneKind = 'list';
let lastZoneKind = null;
let isCollapsed = false;
let collapseSnapshot = null;

let layoutOrder = cards.map((_, i) => i);
let layoutHidden = new Set();
// The teach card starts role-hidden so it never flashes before the user's role is known.
const roleHidden = new Set(CARD_TEACH >= 0 ? [CARD_TEACH] : []);

// Second-level zones per card id: [glyph, name, subtitle, slot slug]. The slug names the
// background slot that theme packs use and never changes once given.
const ZONE_TABLE = {
  generation: [['sparkles', '生成', '开始生成 · 参考图 · 结果', 'all']],
  presets: [['person', '预设列表', '按部位挑预设', 'list']],
  settings: [
    ['keyhole', '账号与连接', '账号 · API · 算力 · Photoshop', 'connection'],
    ['palette', '默认与交互', '生成默认值 · 滚动 · 快捷键', 'output'],
    ['monitor', '界面', '外观 · 自由布局 · 教程提示', 'appearance'],
    ['shield', '存储与隐私', '缓存 · 容量 · 浏览器', 'tools'],
  ],
  engines: [['bolt', '外挂能力', '档位 · 模型 · 能力开关', 'all']],
  history: [['scroll', '记录与恢复', '任务 · 检查点 · 恢复到任务栏', 'all']],
  projects: [
    ['package', '项目管理', '照片 · 进度 · 交付', 'projects'],
    ['scroll', '本项目记录', '这单活的生成任务', 'records'],
    ['scroll', '拍摄日程', '提醒 · 到点通知', 'schedule'],
    ['image', 'Eagle 归档', '素材 · 标签 · 导入', 'eagle'],
  ],
  assistant: [['sparkles', '助手', '对话 · 开工 · 快捷指令', 'all']],
  debug: [
    ['bolt', '运行诊断', '调试开关 · 性能 · 网络', 'runtime'],
    ['shield', '报错演示', 'L1 · L2 · L3 · L4', 'errors'],
    ['scroll', '日志', '桥接记录 · 清空 · 导出', 'logs'],
  ],
  feedback: [['info', '问题反馈', '写问题 · 贴截图 · 发到后台', 'all']],
  community: [['info', '社区', '排行榜 · 热门分享 · 进社区网页', 'all']],
  midjourney: [['sparkles', 'Midjourney', '写提示词 · 生成 · 原图', 'all']],
  teach: [['info', '授课', '上课发图 · 提问 · 答疑情况', 'all']],
};
// One row list per main card, in the cards' page order.
const ZONE_SETS = cards.map((c) => (ZONE_TABLE[c.getAttribute('data-card')] || []).map((z) => z.slice()));

function isPresetCard() { return CARD_PRESETS >= 0 && cur === CARD_PRESETS; }

// The single-panel cards and the host element of each. The module getters use the card
// system's mount functions where it provides them; a card whose module is missing never
// shows its host (an open host without an opened module is an empty, zero-width panel).
const SINGLE_PANEL_HOSTS = [
  { card: () => CARD_GENERATION, zone: 'generationZone', module: () => (typeof generationCardMount === 'function' ? generationCardMount() : generationCard) },
  { card: () => CARD_SETTINGS, zone: 'settingsZone', module: () => (typeof settingsCardMount === 'function' ? settingsCardMount() : null) },
  { card: () => CARD_ENGINES, zone: 'enginesZone', module: () => window.enginesCard || null },
  { card: () => CARD_HISTORY, zone: 'recordsZone', module: () => (typeof recordsCardMount === 'function' ? recordsCardMount() : (window.recordsCard || null)) },
  { card: () => CARD_ASSISTANT, zone: 'assistantZone', module: () => (typeof assistantCardMount === 'function' ? assistantCardMount() : assistantCard) },
  { card: () => CARD_FEEDBACK, zone: 'feedbackZone', module: () => (typeof feedbackCardMount === 'function' ? feedbackCardMount() : feedbackCard) },
  { card: () => CARD_COMMUNITY, zone: 'communityZone', module: () => (typeof communityCardMount === 'function' ? communityCardMount() : communityCard) },
  { card: () => CARD_MIDJOURNEY, zone: 'midjourneyZone', module: () => (typeof midjourneyCardMount === 'function' ? midjourneyCardMount() : midjourneyCard) },
  { card: () => CARD_TEACH, zone: 'teachZone', module: () => (typeof teachCardMount === 'function' ? teachCardMount() : teachCard) },
];
function isSinglePanelCard(index) { return index >= 0 && SINGLE_PANEL_HOSTS.some((h) => h.card() === index); }
function kitModuleOpen(mod) {
  try { return !!(mod && typeof mod.isOpen === 'function' && mod.isOpen()); } catch (_) { return false; }
}
function kitShow(node, shown) { if (node) node.style.display = shown ? '' : 'none'; }
function normalZoneShells() { return zonesEl ? Array.from(zonesEl.querySelectorAll('.zone:not(.pzone)')) : []; }

function syncZoneKind() {
  const on = isPresetCard();
  const shells = normalZoneShells();
  if (!on) {
    // A shell made visible again would replay a leftover glow animation as a white flash.
    for (const s of shells) for (const g of s.querySelectorAll('.zone-glow, .zone-bright')) g.classList.remove('glow');
  }
  const available = ZONE_SETS[cur] || [];
  const single = isSinglePanelCard(cur);
  shells.forEach((s, i) => kitShow(s, !(on || single || !available[i])));
  kitShow(document.getElementById('presetZone'), on && presetZoneKind === 'list');
  kitShow(document.getElementById('promptZone'), on && presetZoneKind === 'prompt');
  for (const h of SINGLE_PANEL_HOSTS) {
    const host = document.getElementById(h.zone);
    if (!host) continue;
    const shows = h.card() >= 0 && h.card() === cur && kitModuleOpen(h.module());
    kitShow(host, shows);
    if (shows) zoneSel = 0;
  }
  // The presets card has one zone; a stale index would name a slot no theme knows.
  if (on) zoneSel = 0;
  else zoneSel = Math.max(0, Math.min(zoneSel, Math.max(0, available.length - 1)));
  const kind = on ? presetZoneKind : 'normal';
  const changed = lastZoneKind !== null && lastZoneKind !== kind;
  lastZoneKind = kind;
  return changed;
}

function cardHidden(index) { return layoutHidden.has(index) || roleHidden.has(index); }
function layoutVisibleIndices() { return layoutOrder.filter((i) => cards[i] && !cardHidden(i)); }

let pileLaidOut = false;
function kitRelayout() { if (typeof setStack === 'function') setStack(); }

function setRoleHidden(index, hidden) {
  if (!(index >= 0)) return;
  const had = roleHidden.has(index);
  if (hidden) roleHidden.add(index); else roleHidden.delete(index);
  if (had === roleHidden.has(index)) return;
  if (hidden && index === cur) {
    const visible = layoutVisibleIndices();
    cur = visible.length ? visible[0] : Math.max(0, CARD_GENERATION);
    try { if (typeof closeAll === 'function') closeAll(); } catch (_) { /* the switch stands */ }
  }
  kitRelayout();
}

function applyLayoutCards(layout) {
  if (!layout || !Array.isArray(layout.cards)) return;
  const order = [];
  const hidden = new Set();
  for (const row of layout.cards) {
    const index = row && typeof row.id === 'string' ? cardIndexOf(row.id) : -1;
    if (index < 0 || order.includes(index)) continue;
    order.push(index);
    // The settings card holds the way back to the layout manager.
    if (row.hidden === true && index !== CARD_SETTINGS) hidden.add(index);
  }
  for (let i = 0; i < N; i++) if (!order.includes(i)) order.push(i);
  layoutOrder = order;
  layoutHidden = hidden;
  if (!layoutVisibleIndices().length && CARD_GENERATION >= 0) {
    layoutHidden.delete(CARD_GENERATION);
    cur = CARD_GENERATION;
  }
  const visible = layoutVisibleIndices();
  if (!visible.includes(cur) && visible.length) cur = visible[0];
  // Before the main pile's first layout (queued for when every part of the main script has
  // run), an arrangement only sets the state that layout reads.
  if (pileLaidOut) kitRelayout();
}

function layoutActiveId() {
  const c = cards[cur];
  return (c && c.getAttribute('data-card')) || 'generation';
}

function kitSettings() { return typeof settingsRuntime !== 'undefined' && settingsRuntime && typeof settingsRuntime === 'object' ? settingsRuntime : null; }
function layoutAppearance() {
  const s = kitSettings() || {};
  const text = (v, d) => (v === undefined || v === null || v === '' ? d : String(v));
  return {
    opacity: text(s.opacity, '100'),
    blur: text(s.blur, '24'),
    themeCardBg: text(s.themeCardBg, ''),
    themeText: text(s.themeText, ''),
    themeAccent: text(s.themeAccent, ''),
    themeNoTint: s.themeNoTint === true,
  };
}
function layoutApplyAppearance(values) {
  if (!values || typeof values !== 'object' || Array.isArray(values)) return;
  const s = kitSettings();
  if (!s) return;
  Object.assign(s, values);
  if (typeof settingsSave === 'function') settingsSave();
}

// The one writer of a zone icon: a glyph name must never show as text.
function setZoneIcon(node, glyph) {
  if (!node) return;
  if (window.ICON && typeof ICON.set === 'function') {
    ICON.set(node, glyph, 24);
    if (window.MOTION && typeof MOTION.bind === 'function') { try { MOTION.bind(node, glyph); } catch (_) {} }
  } else {
    node.textContent = '';
  }
}

function selectZone(index) {
  let i = index;
  if (!isPresetCard()) {
    i = Number(index);
    if (!Number.isFinite(i)) i = 0;
    const count = (ZONE_SETS[cur] || []).length;
    i = Math.max(0, Math.min(Math.trunc(i), Math.max(0, count - 1)));
  }
  if (zonesEl) {
    for (const shell of zonesEl.querySelectorAll('.zone[data-z]')) {
      const was = shell.classList.contains('sel');
      const now = String(shell.getAttribute('data-z')) === String(i);
      if (was === now) continue;
      shell.classList.toggle('sel', now);
      const icon = shell.querySelector('.z-ic');
      if (icon && window.MOTION) {
        try { if (now && typeof MOTION.select === 'function') MOTION.select(icon); else if (!now && typeof MOTION.deselect === 'function') MOTION.deselect(icon); } catch (_) {}
      }
    }
  }
  zoneSel = i;
}

// Background slots are named by meaning, never by position.
function cardIdAt(index) { const c = cards[index]; return (c && c.getAttribute('data-card')) || 'card' + index; }
function zoneSlugAt(cardIndex, zoneIndex) { const z = (ZONE_SETS[cardIndex] || [])[zoneIndex]; return (z && z[3]) || 'zone' + zoneIndex; }
function zoneLabelAt(cardIndex, zoneIndex) { const z = (ZONE_SETS[cardIndex] || [])[zoneIndex]; return (z && z[1]) || '分区' + (zoneIndex + 1); }
function bgSlotKey(kind, cardIndex, zoneIndex) {
  if (!window.BG || typeof BG.slotKey !== 'function') return '';
  if (kind === 'card') return BG.slotKey('card', cardIdAt(cardIndex));
  return BG.slotKey(kind, cardIdAt(cardIndex), zoneSlugAt(cardIndex, zoneIndex));
}

function updateZoneBg(cardIndex) {
  const zonesOfCard = ZONE_SETS[cardIndex] || [];
  normalZoneShells().forEach((shell, i) => {
    if (!zonesOfCard[i]) {
      // A hidden shell must not publish a made-up slot such as a fifth zone.
      shell.removeAttribute('data-bgkey');
      shell.removeAttribute('data-bglabel');
      return;
    }
    const key = bgSlotKey('zone', cardIndex, i);
    if (!key) return;
    shell.setAttribute('data-bgkey', key);
    shell.setAttribute('data-bglabel', zoneLabelAt(cardIndex, i));
    BG.applyToCard(key);
  });
}

function updateDetailBg() {
  if (!detailEl) return;
  if (!window.BG || typeof BG.applyToCard !== 'function') {
    // The previous card's image must not stay behind.
    detailEl.style.removeProperty('--card-bg-image');
    detailEl.style.backgroundImage = '';
    detailEl.classList.remove('has-bg');
    return;
  }
  let key = bgSlotKey('detail', cur, zoneSel);
  let label = zoneLabelAt(cur, zoneSel) + ' · 详情';
  if (isPresetCard()) {
    try {
      const tool = window.PRESETUI && typeof PRESETUI.getToolPreset === 'function' ? PRESETUI.getToolPreset() : null;
      const toolKey = tool && typeof tool === 'object' ? tool.key || tool.id : tool;
      const preset = toolKey && window.K4ToolSilhouettes && typeof K4ToolSilhouettes.getPreset === 'function' ? K4ToolSilhouettes.getPreset(toolKey) : null;
      if (toolKey && preset) {
        const toolSlot = BG.slotKey('detail', 'presets', 'tool-' + toolKey);
        // Themes that only know "detail.presets.list" keep working.
        if (BG.getBg(toolSlot)) { key = toolSlot; label = '工具 · ' + (preset.title || '详情'); }
      }
    } catch (_) { /* the zone's own slot stands */ }
  }
  detailEl.setAttribute('data-bgkey', key);
  detailEl.setAttribute('data-bglabel', label);
  BG.applyToCard(key);
}
window.addEventListener('lumivander:background-change', () => { try { updateDetailBg(); } catch (_) {} });

// The page's view of the Photoshop link for this session; the plug-in's answer is the truth.
const linkRuntime = {
  actions: [],
  pending: {},
  logs: [],
  connected: false,
  bridgeVersion: '',
  capture: null,
  lastRequest: null,
  pollLag: null,
};
// The default action list is the link part's vocabulary and is declared further down the
// script; a continuation runs after every part has run.
Promise.resolve().then(() => {
  if (!linkRuntime.actions.length && typeof LINK_DEFAULT_ACTIONS !== 'undefined' && Array.isArray(LINK_DEFAULT_ACTIONS)) {
    linkRuntime.actions = LINK_DEFAULT_ACTIONS.map((a) => (Array.isArray(a) ? a.slice() : a));
  }
});

function linkActionMeta(action, label) {
  const table = typeof LINK_ACTION_META !== 'undefined' && LINK_ACTION_META ? LINK_ACTION_META : null;
  if (table && table[action]) return table[action];
  const name = label || action;
  return { label: name, what: '执行 ' + name + '。', requires: '确认 Photoshop 正在运行且目标对象可用。', params: '请根据上方输入框填写所需参数。' };
}

function linkImageSrc(data) {
  if (!data) return '';
  if (typeof data === 'string') return data.startsWith('data:') ? data : 'data:image/png;base64,' + data;
  if (typeof data !== 'object') return '';
  const b64 = data.imageBase64 || data.base64;
  if (!b64 || typeof b64 !== 'string') return '';
  return b64.startsWith('data:') ? b64 : 'data:' + (data.mime || 'image/png') + ';base64,' + b64;
}
