// cards/card-manager — receives one renderer module per level-1 card (cards/card-<id>),
// hands a page body to that card's renderer, keeps a throwing renderer from taking the rest
// of the interface down, and audits the registered cards against the card registry.
// Load order: card-registry, then this file, then the card modules (they register as they load).
(function () {
  'use strict';

  const LEVELS = ['main-zone', 'main-bigzone'];
  const REQUIRED = ['id', 'index', 'name', 'levels', 'mount'];
  const CONTRACT_LINE = '卡片模块写法见 cards/_CONTRACT.md：在 cards/card-<id>.js 里向 K4CardManager.register 登记 {id, index, name, levels, mount}。';

  const cards = new Map();      // id → frozen card
  const order = [];             // ids in registration order (named in the duplicate error)
  const mountCounts = {};

  function missing(value) {
    return value === undefined || value === null || value === '';
  }

  function validate(card) {
    const problems = [];
    if (!card || typeof card !== 'object') return ['缺字段 id', '缺字段 index', '缺字段 name', '缺字段 levels', '缺字段 mount'];
    for (const f of REQUIRED) if (missing(card[f])) problems.push('缺字段 ' + f);
    if (!missing(card.mount) && typeof card.mount !== 'function') problems.push('mount 不是函数');
    if (!missing(card.levels) && !LEVELS.includes(card.levels)) problems.push('levels 取值非法：' + card.levels + '（只允许 main-zone / main-bigzone）');
    if (!missing(card.index) && !(typeof card.index === 'number' && Number.isFinite(card.index) && card.index >= 0)) {
      problems.push('index 必须是非负数字：' + card.index);
    }
    return problems;
  }

  function register(card) {
    const problems = validate(card);
    if (problems.length) {
      console.warn('[卡片] 登记被拒（' + (card && card.id ? card.id : '?') + '）：' + problems.join('；'));
      return false;
    }
    if (cards.has(card.id)) {
      console.error('[卡片] ' + card.id + ' 已经登记过，第二次登记被拒。登记顺序：' + order.join(' → '));
      return false;
    }
    const entry = { id: card.id, index: card.index, name: card.name, levels: card.levels, mount: card.mount };
    if (typeof card.source === 'string') entry.source = card.source;
    cards.set(card.id, Object.freeze(entry));
    order.push(card.id);
    return true;
  }

  function notConnected(body, text) {
    body.textContent = '';
    const box = document.createElement('div');
    box.className = 'k4-card-missing settings-note';
    box.setAttribute('role', 'status');
    const line = document.createElement('p');
    line.textContent = text;
    const hint = document.createElement('p');
    hint.className = 'k4-card-missing-hint';
    hint.textContent = CONTRACT_LINE;
    box.append(line, hint);
    body.appendChild(box);
  }

  // Cards read their zone as a number; anything else is the face (0).
  function zoneNumber(zone) {
    const n = Number(zone);
    return Number.isFinite(n) ? n : 0;
  }

  function reportMountFailure(id, zone, error) {
    const message = '卡片 ' + id + ' 渲染失败：' + (error && error.message ? error.message : String(error));
    if (window.ERR && typeof window.ERR.report === 'function') {
      try { window.ERR.report('CARD_MOUNT_FAILED', { message, card: id, zone }); return; } catch (_) { /* fall through to the console */ }
    }
    console.error('[卡片] ' + message);
  }

  function mount(id, body, zone) {
    if (!body) return false;
    mountCounts[id] = (mountCounts[id] || 0) + 1;
    const card = cards.get(id);
    if (card) {
      try {
        card.mount(body, zone);
        return true;
      } catch (e) {
        reportMountFailure(id, zone, e);
        return false;
      }
    }
    const arch = window.K4CardArchitecture;
    if (arch && typeof arch[id] === 'function') {
      arch[id](body, zone);
      return true;
    }
    console.warn('[卡片] ' + id + ' 没有渲染器');
    notConnected(body, '这张卡还没有接入详情渲染器（' + id + '）。');
    return false;
  }

  function list() {
    return [...cards.values()].sort((a, b) => a.index - b.index);
  }

  function audit() {
    const registered = list();
    const problems = [];
    if (!registered.length) {
      return { ok: false, problems: ['一张卡都没登记 —— 先确认卡片脚本是不是真的加载了'], cards: [] };
    }
    const byIndex = new Map();
    let expected = 0;
    for (const c of registered) {
      if (byIndex.has(c.index)) problems.push('index ' + c.index + ' 被两张卡占用：' + byIndex.get(c.index) + ' 和 ' + c.id);
      else byIndex.set(c.index, c.id);
      if (c.index !== expected) problems.push('index 不连续：期望 ' + expected + '，实际 ' + c.index + '（' + c.id + '）');
      expected = Math.max(expected, c.index + 1);
    }
    const reg = window.K4CardRegistry;
    if (!reg || typeof reg.byId !== 'function') {
      problems.push('K4CardRegistry 没加载 —— 无法跟地图对账（卡片脚本是不是排在 registry 前面了？）');
    } else {
      const map = reg.byId();
      const ids = typeof reg.ids === 'function' ? reg.ids() : Object.keys(map);
      for (const id of ids) {
        if (cards.has(id)) continue;
        // A card whose big zone its own module's host mounts has no card module by design
        // (feedback, community, Midjourney, teach): what it needs is that module.
        const entry = map[id] || {};
        if (entry.face === 'own module' && entry.module) {
          if (!window[entry.module]) problems.push('地图里有 ' + id + '，但它的模块 ' + entry.module + ' 没加载');
          continue;
        }
        problems.push('地图里有 ' + id + '，但没有卡片登记它');
      }
      for (const c of registered) if (!Object.prototype.hasOwnProperty.call(map, c.id)) problems.push('登记了 ' + c.id + '，但地图里没有');
    }
    return { ok: problems.length === 0, problems, cards: registered.map((c) => c.id) };
  }

  function stats() {
    return Object.assign({}, mountCounts);
  }

  // missingNote and zoneNumber serve the card modules, so each renderer says what is missing the same way.
  const manager = { register, mount, audit, list, stats, missingNote: notConnected, zoneNumber };
  Object.defineProperty(manager, 'size', { get: () => cards.size, enumerable: true });
  window.K4CardManager = Object.freeze(manager);
})();
