/* K4LayoutCore — validation and normalisation of card layout records and of the layout file
 * ("K4-界面布局.json", schema "lumivander-layout", version 1). Pure: no storage, no page.
 * Every failure throws an Error whose message is the text the user sees. Loadable as a
 * page script (global K4LayoutCore) or as a CommonJS module. */
(function (root) {
  'use strict';

  const SCHEMA = 'lumivander-layout';
  const VERSION = 1;
  const MAX_FILE = 1024 * 1024;
  const MAX_FREE = 256 * 1024;
  // The one table of cards a layout may hold, with their default names, in default order.
  const definitions = Object.freeze([
    ['generation', '生成'], ['presets', '预设'], ['settings', '设置'], ['engines', '外挂能力'], ['history', '记录与恢复'],
    ['projects', '项目'], ['assistant', '助手'], ['debug', '调试'], ['feedback', '问题反馈'], ['community', '社区'],
    ['midjourney', 'Midjourney'], ['teach', '授课'],
  ].map(([id, name]) => Object.freeze({ id, name })));
  const REQUIRED = Object.freeze(['generation', 'presets', 'settings', 'engines', 'history']);
  // Cards taken out of the product whose ids may still stand in old saved layouts.
  const RETIRED = Object.freeze(['tutorial']);
  const appearanceKeys = Object.freeze(['opacity', 'blur', 'themeCardBg', 'themeText', 'themeAccent', 'themeNoTint']);
  const byId = new Map(definitions.map((d) => [d.id, d]));

  const fail = (message) => { throw new Error(message); };
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const defaultHidden = (id) => id === 'debug';

  function cards(list) {
    if (!Array.isArray(list)) fail('布局必须包含原有核心卡');
    const rows = [];
    for (const row of list) {
      if (!isObject(row) || typeof row.id !== 'string') continue;
      if (RETIRED.includes(row.id)) continue;
      if (!byId.has(row.id)) fail('布局卡片编号重复或无法识别');
      rows.push(row);
    }
    if (rows.length < REQUIRED.length || rows.length > definitions.length) fail('布局必须包含原有核心卡');
    const seen = new Set();
    const out = [];
    for (const row of rows) {
      if (seen.has(row.id)) fail('布局卡片编号重复或无法识别');
      seen.add(row.id);
      const name = typeof row.name === 'string' ? row.name.trim() : '';
      if (typeof row.name !== 'string' || !name || name.length > 40 || typeof row.hidden !== 'boolean') fail('卡片名称或可见性无效');
      out.push({ id: row.id, name, hidden: row.id === 'settings' ? false : row.hidden });
    }
    for (const id of REQUIRED) if (!seen.has(id)) fail('布局缺少核心卡');
    // Cards added to the product later simply appear at the end.
    for (const d of definitions) if (!seen.has(d.id)) out.push({ id: d.id, name: d.name, hidden: defaultHidden(d.id) });
    return out;
  }

  const COLOUR = /^#[0-9a-fA-F]{6}$/;
  function appearance(input) {
    if (!isObject(input)) return {};
    const out = {};
    if ('themeNoTint' in input) {
      if (typeof input.themeNoTint !== 'boolean') fail('主题开关无效');
      out.themeNoTint = input.themeNoTint;
    }
    for (const [key, lo, hi] of [['opacity', 35, 100], ['blur', 0, 100]]) {
      if (!(key in input)) continue;
      const raw = input[key];
      const n = typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : typeof raw === 'number' ? raw : NaN;
      if (!Number.isFinite(n) || n < lo || n > hi) fail('外观数值超出范围');
      out[key] = String(n);
    }
    for (const key of ['themeCardBg', 'themeText', 'themeAccent']) {
      if (!(key in input)) continue;
      const v = input[key];
      if (v !== '' && !(typeof v === 'string' && COLOUR.test(v))) fail('主题颜色格式无效');
      out[key] = v;
    }
    return out;
  }

  const coord = (v) => typeof v === 'number' && Number.isFinite(v) && Math.abs(v) <= 100000;
  function silhouette(input) {
    if (input === undefined || input === null) return null;
    if (!isObject(input)) fail('剪影布局条目过多或格式无效');
    const assets = input.assets;
    if (!Array.isArray(assets) || assets.length > 1000) fail('剪影布局条目过多或格式无效');
    const aspect = input.canvasAspect;
    if (!(typeof aspect === 'number' && Number.isFinite(aspect) && aspect > 0.05 && aspect < 20)) fail('剪影画布比例无效');
    const seen = new Set();
    const out = [];
    for (const a of assets) {
      if (!isObject(a)) fail('剪影编号无效或重复');
      if (typeof a.id !== 'string' || !a.id || a.id.length > 160 || seen.has(a.id)) fail('剪影编号无效或重复');
      seen.add(a.id);
      const name = a.name === undefined ? '' : a.name;
      if (typeof name !== 'string' || name.length > 200) fail('剪影名称无效');
      for (const k of ['x', 'y', 'w', 'h', 'z']) if (!coord(a[k])) fail('剪影位置或尺寸无效');
      if (!(a.w > 0) || !(a.h > 0)) fail('剪影位置或尺寸无效');
      for (const k of ['hidden', 'locked']) if (k in a && a[k] !== undefined && typeof a[k] !== 'boolean') fail('剪影可见性无效');
      const row = { id: a.id, name, x: a.x, y: a.y, w: a.w, h: a.h, z: a.z };
      if (typeof a.hidden === 'boolean') row.hidden = a.hidden;
      if (typeof a.locked === 'boolean') row.locked = a.locked;
      out.push(row);
    }
    return { canvasAspect: aspect, assets: out };
  }

  function freePlacement(input) {
    if (!isObject(input) || !isObject(input.layout) || !Array.isArray(input.layout.units)) return undefined;
    let text;
    try { text = JSON.stringify(input); } catch (_) { return undefined; }
    if (typeof text !== 'string' || text.length > MAX_FREE) return undefined;
    // Finer checks belong to free placement when it imports the record.
    const copy = JSON.parse(text);
    return { layout: copy.layout, collapsed: Array.isArray(copy.collapsed) ? copy.collapsed.filter((c) => typeof c === 'string') : [] };
  }

  function pickActive(list, active) {
    const visible = list.filter((c) => !c.hidden);
    if (typeof active === 'string' && visible.some((c) => c.id === active)) return active;
    return visible.length ? visible[0].id : '';
  }

  function normalize(record) {
    if (!isObject(record) || record.schema !== SCHEMA || record.version !== VERSION) fail('此文件不是支持的 K4 布局文件');
    const list = cards(record.cards);
    const out = {
      schema: SCHEMA,
      version: VERSION,
      cards: list,
      active: pickActive(list, record.active),
      appearance: appearance(record.appearance),
      silhouette: silhouette(record.silhouette),
    };
    const free = freePlacement(record.freePlacement);
    if (free) out.freePlacement = free;
    return out;
  }

  function defaults() {
    return {
      schema: SCHEMA,
      version: VERSION,
      cards: definitions.map((d) => ({ id: d.id, name: d.name, hidden: defaultHidden(d.id) })),
      active: 'generation',
      appearance: {},
      silhouette: null,
    };
  }

  // Positions in the page's card list of the visible cards, in layout order.
  function orderedIndices(layout, pageIds) {
    const ids = Array.isArray(pageIds) ? pageIds : [];
    const out = [];
    for (const c of (layout && Array.isArray(layout.cards) ? layout.cards : [])) {
      if (c.hidden) continue;
      const i = ids.indexOf(c.id);
      if (i >= 0 && !out.includes(i)) out.push(i);
    }
    return out;
  }

  function parse(text) {
    const s = String(text === undefined || text === null ? '' : text);
    if (s.length > MAX_FILE) fail('布局文件不能超过 1 MB');
    return normalize(JSON.parse(s));
  }

  const K4LayoutCore = Object.freeze({
    SCHEMA, VERSION, MAX_FILE, definitions, required: REQUIRED, retired: RETIRED, appearanceKeys,
    cards, appearance, silhouette, normalize, orderedIndices, parse,
    get defaults() { return defaults(); },
  });
  if (root) root.K4LayoutCore = K4LayoutCore;
  if (typeof module === 'object' && module.exports) module.exports = K4LayoutCore;
})(typeof window !== 'undefined' ? window : null);
