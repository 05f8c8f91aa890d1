/* K4FreeLayoutCore — the record and geometry of free placement: the stored layout (schema
 * "lumivander-free-layout", version 2; version 1 read), its checks and normalisation, the
 * default layout, keeping units and piles inside one of several monitors, depth order, piles
 * of cards and the snap targets of a drag. Pure: no page, no storage, no back end; every
 * function returns new records. A refusal throws an Error whose message the user sees.
 * Loadable as a page script (global K4FreeLayoutCore) or as a CommonJS module. */
(function (root) {
  'use strict';

  const SCHEMA = 'lumivander-free-layout';
  const VERSION = 2;
  const META_KEY = 'free-mode.v1';
  const CARD_IDS = Object.freeze(['generation', 'presets', 'settings', 'engines', 'history', 'projects', 'assistant',
    'debug', 'feedback', 'community', 'midjourney', 'teach']);
  const SPECIAL_UNIT_IDS = Object.freeze({ tasks: 'tasks', errors: 'errors' });
  const MAX_VISIBLE_PILE_CARDS = 4;
  const MAX_COORD = 100000;
  const MAX_DIM = 10000;
  const MAX_Z = 1000000;
  const PILE_STEP = 34;
  const PILE_WIDTH = 300;
  const V1_PILE_X_TOLERANCE = 12;
  const CARD_PATTERN = /^[a-z0-9][a-z0-9._-]{0,127}$/i;
  const GROUP_PATTERN = /^[a-z0-9][a-z0-9:._-]{0,159}$/i;

  const fail = (message) => { throw new Error(message); };
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const isSpecial = (id) => id === SPECIAL_UNIT_IDS.tasks || id === SPECIAL_UNIT_IDS.errors;
  // Code-unit order, so a pile's name does not depend on the locale.
  const smallest = (ids) => ids.reduce((a, b) => (b < a ? b : a));

  function cardUnitId(cardId) {
    if (typeof cardId !== 'string' || !CARD_PATTERN.test(cardId)) fail('无法识别的主卡编号');
    return 'card:' + cardId;
  }

  function unitIds(cardIds) {
    const list = Array.isArray(cardIds) ? cardIds : CARD_IDS;
    return [...list.map(cardUnitId), SPECIAL_UNIT_IDS.tasks, SPECIAL_UNIT_IDS.errors];
  }

  function assertRect(u) {
    for (const k of ['x', 'y', 'width', 'height', 'z']) if (!finite(u[k])) fail('自由布局坐标、尺寸或层级无效');
    if (Math.abs(u.x) > MAX_COORD || Math.abs(u.y) > MAX_COORD || u.width <= 0 || u.width > MAX_DIM ||
        u.height <= 0 || u.height > MAX_DIM || !Number.isInteger(u.z) || u.z < 0 || u.z > MAX_Z) {
      fail('自由布局位置或尺寸超出范围');
    }
  }

  function verticalOverlap(a, b) { return a.y < b.y + b.height && b.y < a.y + a.height; }

  // Version 1 stored no piles that count: cards standing in one column and touching
  // vertically were one pile on screen, so they become one again.
  function regroupFromGeometry(units) {
    const cards = units.filter((u) => u.kind === 'card');
    const placed = new Set();
    for (const first of cards) {
      if (placed.has(first.id)) continue;
      const group = [first];
      placed.add(first.id);
      for (let i = 0; i < group.length; i++) {
        for (const c of cards) {
          if (placed.has(c.id)) continue;
          if (Math.abs(c.x - first.x) <= V1_PILE_X_TOLERANCE && verticalOverlap(c, group[i])) {
            group.push(c);
            placed.add(c.id);
          }
        }
      }
      const groupId = group.length > 1 ? 'pile:' + smallest(group.map((c) => c.id)) : first.id;
      for (const c of group) c.groupId = groupId;
    }
  }

  function normalize(record) {
    if (!record || typeof record !== 'object' || record.schema !== SCHEMA || (record.version !== 1 && record.version !== 2) ||
        !Array.isArray(record.units)) {
      fail('自由布局数据格式或版本无效');
    }
    const seen = new Set();
    const units = record.units.map((u) => {
      if (!u || typeof u !== 'object') fail('自由布局单元编号无效或重复');
      const id = u.id;
      if (typeof id !== 'string' || seen.has(id)) fail('自由布局单元编号无效或重复');
      seen.add(id);
      const card = id.startsWith('card:');
      if (card) {
        if (!CARD_PATTERN.test(id.slice(5))) fail('自由布局单元编号无效或重复');
        if (u.kind !== 'card' || (u.cardId !== undefined && u.cardId !== id.slice(5))) fail('自由布局单元类型与编号不匹配');
      } else if (!isSpecial(id)) {
        fail('自由布局单元编号无效或重复');
      } else if (u.kind !== id) {
        fail('自由布局单元类型与编号不匹配');
      }
      assertRect(u);
      if (card && u.groupId !== undefined && (typeof u.groupId !== 'string' || !GROUP_PATTERN.test(u.groupId))) {
        fail('自由布局卡组编号无效');
      }
      const out = card
        ? { id, kind: 'card', cardId: id.slice(5), groupId: u.groupId === undefined ? id : u.groupId }
        : { id, kind: id };
      return Object.assign(out, { x: u.x, y: u.y, width: u.width, height: u.height, z: u.z });
    });
    if (!units.some((u) => u.kind === 'card') || !seen.has(SPECIAL_UNIT_IDS.tasks) || !seen.has(SPECIAL_UNIT_IDS.errors)) {
      fail('自由布局缺少卡片或堆的位置单元');
    }
    units.sort((a, b) => a.z - b.z || a.id.localeCompare(b.id));
    units.forEach((u, i) => { u.z = i; });
    if (record.version === 1) regroupFromGeometry(units);
    return { schema: SCHEMA, version: VERSION, units };
  }

  function createDefault(options) {
    const o = options || {};
    const card = Object.assign({ width: 420, height: 520 }, o.card || {});
    const offset = finite(o.stackOffset) ? o.stackOffset : 30;
    const startX = finite(o.startX) ? o.startX : 24;
    const startY = finite(o.startY) ? o.startY : 24;
    const pile = (own, w, h) => ({
      width: (own && own.width) || (o.stack && o.stack.width) || w,
      height: (own && own.height) || (o.stack && o.stack.height) || h,
    });
    const cards = Array.isArray(o.cardIds) ? o.cardIds : CARD_IDS;
    const units = cards.map((cardId, i) => ({
      id: cardUnitId(cardId), kind: 'card', cardId, x: startX + i * offset, y: startY + i * offset,
      width: card.width, height: card.height, z: i,
    }));
    units.push(Object.assign({ id: 'tasks', kind: 'tasks', x: startX + 9 * offset, y: startY, z: 9 }, pile(o.tasks, 300, 150)));
    units.push(Object.assign({ id: 'errors', kind: 'errors', x: startX + 9 * offset, y: startY + offset, z: 10 },
      pile(o.errors, 300, 100)));
    return normalize({ schema: SCHEMA, version: VERSION, units });
  }

  function checkViewport(v) {
    const vx = v.x === undefined ? 0 : v.x;
    const vy = v.y === undefined ? 0 : v.y;
    if (!finite(vx) || !finite(vy) || !finite(v.width) || !finite(v.height) || v.width <= 0 || v.height <= 0) {
      fail('可视区尺寸无效');
    }
    return { x: vx, y: vy, width: v.width, height: v.height };
  }

  function clampRect(rect, viewport) {
    if (!rect || typeof rect !== 'object' || !viewport || typeof viewport !== 'object') fail('位置夹取需要单元与可视区');
    const v = checkViewport(viewport);
    if (!finite(rect.width) || !finite(rect.height) || rect.width <= 0 || rect.height <= 0) fail('卡片尺寸无效');
    const maxX = Math.max(v.x, v.x + v.width - rect.width);
    const maxY = Math.max(v.y, v.y + v.height - rect.height);
    const x = Math.min(maxX, Math.max(v.x, finite(rect.x) ? rect.x : v.x));
    const y = Math.min(maxY, Math.max(v.y, finite(rect.y) ? rect.y : v.y));
    return Object.assign({}, rect, { x, y });
  }

  function pickViewport(rect, viewports, fallback) {
    if (!Array.isArray(viewports) || viewports.length === 0) return fallback;
    let best = null;
    let bestArea = 0;
    for (const v of viewports) {
      const vx = v.x || 0;
      const vy = v.y || 0;
      const w = Math.min(rect.x + rect.width, vx + v.width) - Math.max(rect.x, vx);
      const h = Math.min(rect.y + rect.height, vy + v.height) - Math.max(rect.y, vy);
      const area = w > 0 && h > 0 ? w * h : 0;
      if (area > bestArea) { best = v; bestArea = area; }
    }
    if (best) return best;
    const cx = rect.x + rect.width / 2;
    const cy = rect.y + rect.height / 2;
    let nearest = null;
    let nearestD = Infinity;
    for (const v of viewports) {
      const vx = v.x || 0;
      const vy = v.y || 0;
      const dx = Math.max(vx - cx, 0, cx - (vx + v.width));
      const dy = Math.max(vy - cy, 0, cy - (vy + v.height));
      const d = dx * dx + dy * dy;
      if (d < nearestD) { nearest = v; nearestD = d; }
    }
    return nearest || fallback;
  }

  function pileStep(count, spare) {
    const visibleSteps = Math.min(count, MAX_VISIBLE_PILE_CARDS) - 1;
    if (visibleSteps <= 0) return { visibleSteps: 0, step: 0 };
    return { visibleSteps, step: Math.max(0, Math.min(PILE_STEP, spare / visibleSteps)) };
  }

  function clampLayout(record, viewport, foldedHeights, viewports) {
    const out = normalize(record);
    const folded = foldedHeights || {};
    const list = Array.isArray(viewports) && viewports.length ? viewports : null;
    for (const u of out.units) {
      if (u.kind === 'card') continue;
      const moved = clampRect(u, pickViewport(u, list, viewport));
      u.x = moved.x;
      u.y = moved.y;
    }
    const done = new Set();
    for (const first of out.units) {
      if (first.kind !== 'card' || done.has(first.groupId)) continue;
      done.add(first.groupId);
      const members = out.units.filter((u) => u.kind === 'card' && u.groupId === first.groupId).sort((a, b) => b.z - a.z);
      const width = Math.max(...members.map((m) => m.width));
      const height = Math.max(...members.map((m) => m.height));
      const x0 = Math.min(...members.map((m) => m.x));
      const y0 = Math.min(...members.map((m) => m.y));
      const foldedHeight = finite(folded[first.groupId]) && folded[first.groupId] > 0 ? folded[first.groupId] : null;
      const vp = pickViewport({ x: x0, y: y0, width, height: foldedHeight || height }, list, viewport);
      const v = checkViewport(vp);
      const { visibleSteps, step } = pileStep(members.length, v.height - height);
      const origin = clampRect({ x: x0, y: y0, width, height: foldedHeight || height + step * visibleSteps }, v);
      const span = Math.max(...members.map((m) => m.y)) - y0;
      // An untouched pile keeps every coordinate: re-stacking by z would rotate a pile whose
      // top card was clicked, and rewriting piles that fit would make them creep.
      if (origin.x === x0 && origin.y === y0 && span <= step * visibleSteps) continue;
      members.slice().sort((a, b) => a.y - b.y).forEach((m, i) => {
        m.x = origin.x;
        m.y = origin.y + step * Math.min(i, MAX_VISIBLE_PILE_CARDS - 1);
      });
    }
    return out;
  }

  function reorder(record, orderedIds) {
    const out = normalize(record);
    const ids = out.units.map((u) => u.id);
    if (!Array.isArray(orderedIds) || orderedIds.length !== ids.length || new Set(orderedIds).size !== ids.length ||
        !orderedIds.every((id) => ids.includes(id))) {
      fail('自由布局层级顺序必须包含全部单元且不能重复');
    }
    for (const u of out.units) u.z = orderedIds.indexOf(u.id);
    return normalize(out);
  }

  function raise(record, id) {
    const out = normalize(record);
    if (!out.units.some((u) => u.id === id)) fail('无法提升不存在的自由布局单元');
    const order = out.units.map((u) => u.id).filter((x) => x !== id);
    order.push(id);
    return reorder(out, order);
  }

  function pileIds(record, id) {
    const out = normalize(record);
    const unit = out.units.find((u) => u.id === id);
    if (!unit || unit.kind !== 'card') return [];
    const group = unit.groupId || unit.id;
    return out.units.filter((u) => u.kind === 'card' && (u.groupId || u.id) === group).sort((a, b) => b.z - a.z).map((u) => u.id);
  }

  function arrangePile(record, orderedIds, anchor, viewport) {
    const out = normalize(record);
    if (!Array.isArray(orderedIds) || orderedIds.length === 0 || new Set(orderedIds).size !== orderedIds.length) {
      fail('主卡堆成员无效');
    }
    const members = orderedIds.map((id) => {
      const u = out.units.find((x) => x.id === id);
      if (!u || u.kind !== 'card') fail('主卡堆成员无效');
      return u;
    });
    const height = Math.max(...members.map((m) => m.height));
    const groupId = members.length > 1 ? 'pile:' + smallest(orderedIds) : orderedIds[0];
    const visibleSteps = Math.min(members.length, MAX_VISIBLE_PILE_CARDS) - 1;
    let step = PILE_STEP;
    if (viewport && visibleSteps > 0) step = Math.max(0, Math.min(PILE_STEP, (viewport.height - height) / visibleSteps));
    const origin = viewport
      ? clampRect({ x: anchor.x, y: anchor.y, width: PILE_WIDTH, height: height + step * visibleSteps }, viewport)
      : { x: anchor.x, y: anchor.y };
    members.forEach((m, i) => {
      m.x = origin.x;
      m.y = origin.y + step * Math.min(i, MAX_VISIBLE_PILE_CARDS - 1);
      m.groupId = groupId;
    });
    const rest = out.units.filter((u) => !orderedIds.includes(u.id)).map((u) => u.id);
    return reorder(out, [...rest, ...orderedIds.slice().reverse()]);
  }

  function snapCandidate(record, movingId, point, excludedIds) {
    const out = normalize(record);
    const excluded = new Set(excludedIds || []);
    let best = null;
    for (const u of out.units) {
      if (u.kind !== 'card' || u.id === movingId || excluded.has(u.id)) continue;
      const dx = Math.abs(point.x - u.x);
      const dy = Math.abs(point.y - u.y);
      if (dx > 36 || dy > 80) continue;
      const distance = 2 * dx + dy;
      if (!best || distance < best.distance || (distance === best.distance && u.z > best.z)) {
        best = { id: u.id, x: u.x, y: u.y, distance, z: u.z };
      }
    }
    return best;
  }

  function alignSnap(rect, others, options) {
    const gap = options && finite(options.gap) ? options.gap : 16;
    const threshold = options && finite(options.threshold) ? options.threshold : 10;
    const near = (a0, a1, b0, b1) => a0 < b1 + 4 * gap && b0 < a1 + 4 * gap;
    let bx = null;
    let by = null;
    const offer = (best, value, current, guide, other) => {
      const d = Math.abs(value - current);
      if (d > threshold || (best && d >= best.d)) return best;
      return { value, d, guide, other };
    };
    for (const o of others || []) {
      if (!o || ![o.x, o.y, o.width, o.height].every(finite)) continue;
      const nearV = near(rect.y, rect.y + rect.height, o.y, o.y + o.height);
      const nearH = near(rect.x, rect.x + rect.width, o.x, o.x + o.width);
      if (!nearV && !nearH) continue;
      bx = offer(bx, o.x, rect.x, o.x, o);
      bx = offer(bx, o.x + o.width - rect.width, rect.x, o.x + o.width, o);
      bx = offer(bx, o.x + o.width + gap, rect.x, null, o);
      bx = offer(bx, o.x - gap - rect.width, rect.x, null, o);
      by = offer(by, o.y, rect.y, o.y, o);
      by = offer(by, o.y + o.height - rect.height, rect.y, o.y + o.height, o);
      by = offer(by, o.y + o.height + gap, rect.y, null, o);
      by = offer(by, o.y - gap - rect.height, rect.y, null, o);
    }
    const x = bx ? bx.value : rect.x;
    const y = by ? by.value : rect.y;
    const guides = [];
    if (bx && bx.guide !== null) {
      guides.push({ x: bx.guide, y1: Math.min(y, bx.other.y), y2: Math.max(y + rect.height, bx.other.y + bx.other.height) });
    }
    if (by && by.guide !== null) {
      guides.push({ y: by.guide, x1: Math.min(x, by.other.x), x2: Math.max(x + rect.width, by.other.x + by.other.width) });
    }
    return { x, y, snappedX: !!bx, snappedY: !!by, guides };
  }

  function storageDescriptor(storage) {
    if (!storage || typeof storage.namespaceId !== 'function' || typeof storage.dbName !== 'function') {
      fail('缺少账号隔离存储接口');
    }
    const namespaceId = storage.namespaceId();
    const databaseName = storage.dbName('presets');
    if (!namespaceId || !databaseName) fail('账号隔离存储上下文无效');
    return { namespaceId, databaseName, recordKey: META_KEY };
  }

  const K4FreeLayoutCore = Object.freeze({
    SCHEMA, VERSION, META_KEY, CARD_IDS, SPECIAL_UNIT_IDS, MAX_VISIBLE_PILE_CARDS,
    cardUnitId, unitIds, normalize, createDefault, clampRect, pickViewport, clampLayout, reorder, raise, pileIds,
    arrangePile, snapCandidate, alignSnap, storageDescriptor,
  });
  if (root) root.K4FreeLayoutCore = K4FreeLayoutCore;
  if (typeof module === 'object' && module.exports) module.exports = K4FreeLayoutCore;
})(typeof window !== 'undefined' ? window : null);
