/* K4RecordsCore — the pure logic under the records views: what one run cost by its provider's
 * billing rules and how that amount reads, how cache rows group into projects and total up,
 * and how a search text (date words, dates, names, prompts) matches rows and checkpoints line
 * up with a project's runs. It touches no element and calls no command, so it runs the same
 * inside the page and in node. No operation throws on missing or malformed input. */
(function (root) {
  'use strict';

  const DAY = 86400000;
  const POINTS_PER_USD = 10000;
  const CACHED_KINDS = Object.freeze(['generation', 'glow', 'dlss', 'matting', 'segment', 'sam2', 'midjourney']);
  const LOCAL_TOOL_KINDS = ['glow', 'matting', 'segment', 'sam2', 'dlss'];
  const LIVE_STATUSES = ['running', 'queued', 'pending', 'preparing'];

  function freezeTable(rows) {
    const table = {};
    for (const [id, name, prices] of rows) {
      const sizes = Object.keys(prices);
      table[id] = Object.freeze({ name: name || id, sizes: Object.freeze(sizes), price: Object.freeze(Object.assign({}, prices)) });
    }
    return Object.freeze(table);
  }
  // Dollars per image.
  const AJI_MODELS = freezeTable([
    ['AJbanana3', '香蕉Pro', { '1K': 0.15, '2K': 0.16, '4K': 0.18 }],
    ['Banana-pro-D', '香蕉Pro-D', { '1K': 0.1, '2K': 0.1, '4K': 0.1 }],
    ['AJbanana2', '香蕉2', { '1K': 0.1, '2K': 0.1, '4K': 0.1 }],
    ['gemini-2.5-flash-image', '香蕉1', { '1K': 0.04 }],
    ['gpt-image-2', 'GPT-Image-2', { '1K': 0.04, '2K': 0.08, '4K': 0.16 }],
  ]);
  // Thousands of points per image (1 is 1000 points, 0.1 dollar).
  const GRS_MODELS = freezeTable([
    ['nano-banana-2', '', { '1K': 1, '2K': 2, '4K': 4 }],
    ['nano-banana-fast', '', { '1K': 1 }],
    ['nano-banana', '', { '1K': 1 }],
    ['nano-banana-pro', '', { '1K': 2, '2K': 3, '4K': 5 }],
    ['nano-banana-pro-vt', '', { '1K': 2, '2K': 3, '4K': 5 }],
    ['nano-banana-pro-cl', '', { '1K': 2, '2K': 3, '4K': 5 }],
    ['nano-banana-pro-vip', '', { '1K': 3, '2K': 5 }],
    ['nano-banana-pro-4k-vip', '', { '4K': 8 }],
    ['gpt-image-2', 'GPT-Image-2', { '1K': 2, '2K': 4 }],
    ['gpt-image-2-vip', 'GPT-Image-2 VIP (支持 4K)', { '1K': 3, '2K': 5, '4K': 10 }],
  ]);
  const BUILTIN = { aji: AJI_MODELS, grs: GRS_MODELS };
  const resolvers = {};

  const obj = (v) => (v && typeof v === 'object' ? v : {});
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const low = (v) => str(v).trim().toLowerCase();
  const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const metaOf = (entry) => { const e = obj(entry); return e.meta && typeof e.meta === 'object' ? e.meta : e; };

  function setPriceResolver(table, fn) {
    const key = low(table);
    if (!key) return;
    if (typeof fn === 'function') resolvers[key] = fn; else delete resolvers[key];
  }

  const isCachedKind = (kind) => CACHED_KINDS.includes(str(kind));
  const isLocalToolKind = (kind) => LOCAL_TOOL_KINDS.includes(str(kind));
  function isLocalCompute(meta) {
    const m = obj(meta);
    const provider = low(m.provider);
    return low(m.computeSource) === 'local' || provider === 'local' || provider === 'comfy';
  }
  const isLiveStatus = (status) => LIVE_STATUSES.includes(low(status));

  function rateTable(meta) {
    const m = obj(meta);
    const slot = low(m.connectionSlot) || low(m.computeSlot);
    const provider = low(m.provider);
    if (slot === 'qwen') return 'billing';
    if (provider === 'grs' || slot === 'grs') return 'grs';
    if (provider === 'aji' || slot === 'aji') return 'aji';
    if (provider === 'momo' || slot === 'momo') return 'momo';
    return 'billing';
  }

  function askResolver(table, model, size) {
    let hit = null;
    try { hit = resolvers[table](model, size); } catch (_) { hit = null; }
    if (!hit || typeof hit !== 'object' || !isNum(hit.price)) return null;
    return { price: hit.price, size: str(size), name: str(hit.name), model: str(hit.model) };
  }

  function priceOf(table, model, size) {
    const t = low(table);
    if (t === 'momo') return resolvers.momo ? askResolver('momo', model, size) : null;
    if (t !== 'aji' && t !== 'grs') return null;
    if (t === 'aji' && resolvers.aji) return askResolver('aji', model, size);
    const row = Object.prototype.hasOwnProperty.call(BUILTIN[t], str(model)) ? BUILTIN[t][str(model)] : null;
    if (!row) return null;
    const key = str(size) || row.sizes[0] || '1K';
    const price = Object.prototype.hasOwnProperty.call(row.price, key) ? row.price[key] : row.price[row.sizes[0]];
    if (!isNum(price)) return null;
    return { price, size: key, name: row.name };
  }

  const pointsToUsd = (points) => num(points) / POINTS_PER_USD;

  function shotCounts(meta) {
    const m = obj(meta);
    let ok = 0;
    let fail = 0;
    const shots = Array.isArray(m.shots) ? m.shots : [];
    for (const s of shots) {
      const shot = obj(s);
      if (shot.error) fail += 1;
      else if (shot.done || shot.hasImage) ok += 1;
    }
    if (isNum(m.generated)) ok = m.generated;
    if (isNum(m.failCount)) fail = m.failCount;
    const batch = num(m.batch);
    let sent = num(m.sent) !== 0 ? num(m.sent) : ok + fail;
    if (sent < batch) sent = batch;
    if (sent < ok + fail) sent = ok + fail;
    const total = Math.max(1, batch !== 0 ? batch : shots.length);
    return { ok, fail, sent, total };
  }

  function costRecord(fields) {
    return Object.assign({ usd: 0, unit: 0, unitKind: 'usd', count: 0, table: 'billing', free: false, pendingBilling: false, status: 'priced' }, fields);
  }

  function taskCost(meta) {
    const m = obj(meta);
    const counts = shotCounts(m);
    const table = rateTable(m);
    if (isLocalToolKind(m.kind) || isLocalCompute(m)) return costRecord({ count: counts.total, table: 'billing', free: true, status: 'free' });
    if (str(m.kind) === 'midjourney') return costRecord({ count: counts.total, table: 'midjourney', free: true, status: 'free' });
    if (isLiveStatus(m.status)) return costRecord({ count: counts.total, table, status: 'live' });
    const recorded = m.cost;
    if (recorded && typeof recorded === 'object' && isNum(recorded.usd)) {
      // A run recorded before its price was known gains the price once a resolver knows it;
      // every other recorded amount stays what it was, whatever the lists say now.
      const stale = recorded.pendingBilling === true
        && (recorded.table === 'aji' || recorded.table === 'momo' || (recorded.table === 'billing' && table === 'momo'));
      if (!stale) {
        return costRecord({
          usd: recorded.usd, unit: num(recorded.unit), unitKind: recorded.unitKind === 'points' ? 'points' : 'usd', count: num(recorded.count),
          table: str(recorded.table) || table, free: recorded.free === true, pendingBilling: recorded.pendingBilling === true, status: 'recorded',
        });
      }
    } else if (isNum(recorded)) {
      return costRecord({ usd: recorded, table, status: 'recorded' });
    }
    const pending = (t) => costRecord({ count: counts.sent, table: t, pendingBilling: true, status: 'pending' });
    if (table === 'billing') return pending('billing');
    const hit = priceOf(table, m.model, m.size);
    if (!hit) return pending(table);
    if (table === 'aji') return costRecord({ usd: hit.price * counts.sent, unit: hit.price, unitKind: 'usd', count: counts.sent, table });
    if (table === 'momo') return costRecord({ usd: hit.price * counts.ok, unit: hit.price, unitKind: 'usd', count: counts.ok, table });
    return costRecord({ usd: pointsToUsd(hit.price * 1000 * counts.ok), unit: hit.price, unitKind: 'points', count: counts.ok, table });
  }

  function costSnapshot(meta) {
    const c = taskCost(meta);
    return { usd: c.usd, unit: c.unit, unitKind: c.unitKind, count: c.count, table: c.table, free: c.free, pendingBilling: c.pendingBilling, at: Date.now() };
  }

  // The amounts are the relays' own bill numbers, shown with the yuan sign and not converted.
  function formatUsd(value) {
    const n = num(value);
    if (n >= 10) return '¥' + n.toFixed(1);
    if (n >= 1) return '¥' + n.toFixed(2);
    if (n > 0) return '¥' + n.toFixed(3);
    return '¥0';
  }
  function formatAmount(cost) {
    if (typeof cost === 'number') return formatUsd(cost);
    const c = obj(cost);
    if (c.free || c.status === 'free') return '本机';
    if (c.status === 'live') return '生成中';
    if (c.pendingBilling) return '以账单为准';
    return formatUsd(c.usd);
  }

  function summarizeCosts(entries) {
    const sum = { usd: 0, pending: 0, live: 0, free: 0, text: '' };
    for (const entry of Array.isArray(entries) ? entries : []) {
      const c = taskCost(metaOf(entry));
      if (c.pendingBilling) sum.pending += 1;
      else if (c.status === 'live') sum.live += 1;
      else if (c.free) sum.free += 1;
      else sum.usd += num(c.usd);
    }
    sum.text = formatUsd(sum.usd);
    return sum;
  }

  // ── Times ──
  const positive = (v) => { const n = Number(v); return Number.isFinite(n) && n > 0 ? n : 0; };
  function startedAt(meta) {
    const m = obj(meta);
    const t = positive(m.startedAt) || positive(m.t0) || positive(m.savedAt);
    if (t) return t;
    const r = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})/.exec(str(m.runId));
    if (!r) return 0;
    const d = new Date(+r[1], +r[2] - 1, +r[3], +r[4], +r[5], +r[6]).getTime();
    return Number.isFinite(d) && d > 0 ? d : 0;
  }
  function completedAt(meta) {
    const m = obj(meta);
    return positive(m.completedAt) || positive(m.t1) || startedAt(m);
  }
  const nowOf = (now) => (Number.isFinite(now) ? now : Date.now());
  function dayStart(ms) { const d = new Date(num(ms)); d.setHours(0, 0, 0, 0); return d.getTime(); }
  const dayOffset = (ms, days) => { const d = new Date(dayStart(ms)); return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days).getTime(); };
  const two = (n) => String(n).padStart(2, '0');
  function dayLabel(ms, now) {
    const day = dayStart(ms);
    const today = dayStart(nowOf(now));
    if (day === today) return '今天';
    if (day === dayOffset(today, -1)) return '昨天';
    if (day === dayOffset(today, -2)) return '前天';
    const d = new Date(num(ms));
    return two(d.getMonth() + 1) + '-' + two(d.getDate());
  }
  function clockLabel(ms) { const d = new Date(num(ms)); return two(d.getHours()) + ':' + two(d.getMinutes()); }
  function whenLabel(ms, now) { return dayLabel(ms, now) + ' ' + clockLabel(ms); }

  // ── Date words ──
  function dayRange(y, month, d) {
    if (month < 1 || month > 12 || d < 1 || d > 31) return null;
    const start = new Date(y, month - 1, d);
    if (start.getMonth() !== month - 1 || start.getDate() !== d) return null;
    return [start.getTime(), new Date(y, month - 1, d + 1).getTime()];
  }
  function monthRange(y, month) {
    if (month < 1 || month > 12) return null;
    return [new Date(y, month - 1, 1).getTime(), new Date(y, month, 1).getTime()];
  }
  function parseDateToken(word, now) {
    const w = str(word).trim();
    if (!w) return null;
    const base = new Date(nowOf(now));
    const y = base.getFullYear();
    const mo = base.getMonth();
    const today = dayStart(base.getTime());
    const days = (from, count) => [dayOffset(today, from), dayOffset(today, from + count)];
    if (w === '今天' || w === '今日') return days(0, 1);
    if (w === '昨天' || w === '昨日') return days(-1, 1);
    if (w === '前天') return days(-2, 1);
    const monday = -((base.getDay() + 6) % 7);
    if (w === '本周' || w === '这周') return days(monday, 7);
    if (w === '上周') return days(monday - 7, 7);
    if (w === '本月' || w === '这个月') return [new Date(y, mo, 1).getTime(), new Date(y, mo + 1, 1).getTime()];
    if (w === '上月' || w === '上个月') return [new Date(y, mo - 1, 1).getTime(), new Date(y, mo, 1).getTime()];
    let r;
    if ((r = /^(\d{4})[-/.年](\d{1,2})[-/.月](\d{1,2})[日号]?$/.exec(w))) return dayRange(+r[1], +r[2], +r[3]);
    if ((r = /^(\d{4})(\d{2})(\d{2})$/.exec(w))) return dayRange(+r[1], +r[2], +r[3]);
    if ((r = /^(\d{1,2})[-/.月](\d{1,2})[日号]?$/.exec(w))) return dayRange(y, +r[1], +r[2]);
    if ((r = /^(\d{4})[-/.年](\d{1,2})月?$/.exec(w))) return monthRange(+r[1], +r[2]);
    if ((r = /^(\d{1,2})月$/.exec(w))) return monthRange(y, +r[1]);
    if ((r = /^(\d{1,2})[日号]$/.exec(w))) return dayRange(y, mo + 1, +r[1]);
    return null;
  }

  // ── Names ──
  function projectLabel(folder) {
    const text = str(folder);
    const at = text.indexOf('__');
    let rest = at >= 0 ? text.slice(at + 2) : text;
    rest = rest.replace(/\.(psd|psb|jpg|jpeg|png|tif|tiff|bmp)$/i, '').replace(/_+$/, '');
    return rest || text || '未命名项目';
  }
  function projectDocName(meta, folder) {
    const m = obj(meta);
    const name = str(m.sourceDocName).trim() || str(obj(m.captureSnapshot).docName).trim();
    if (name) return name.replace(/\.[A-Za-z0-9]+$/, '') || name;
    return projectLabel(folder);
  }
  function taskLabel(meta) {
    const m = obj(meta);
    const label = str(m.label).trim();
    if (label && label !== '自定义提示词') return label;
    const preset = str(m.presetTitle).trim();
    if (preset) return preset;
    const prompt = Array.from(str(m.prompt).trim());
    if (prompt.length) return prompt.length > 18 ? prompt.slice(0, 18).join('') + '…' : prompt.join('');
    return label || '未命名任务';
  }

  // ── Grouping ──
  const normalizeRows = (rows) => (Array.isArray(rows) ? rows : []).filter((r) => r && r.meta && typeof r.meta === 'object' && isCachedKind(r.meta.kind));
  const rowLive = (row) => isLiveStatus(obj(row && row.meta).status);
  function byStartDesc(a, b) {
    const d = startedAt(b.meta) - startedAt(a.meta);
    if (d) return d;
    const ra = str(a.runId), rb = str(b.runId);
    return ra < rb ? 1 : ra > rb ? -1 : 0;
  }
  function groupRows(rows) {
    const groups = new Map();
    for (const row of normalizeRows(rows)) {
      const key = str(row.project);
      let g = groups.get(key);
      if (!g) {
        g = { project: key, label: projectDocName(row.meta, key), rows: [], count: 0, cost: null, live: false, lastAt: 0, firstAt: 0, docName: '' };
        groups.set(key, g);
      }
      g.rows.push(row);
      const t = startedAt(row.meta);
      if (t > g.lastAt) g.lastAt = t;
      if (t && (!g.firstAt || t < g.firstAt)) g.firstAt = t;
    }
    const list = [...groups.values()];
    for (const g of list) {
      g.rows.sort(byStartDesc);
      g.count = g.rows.length;
      g.cost = summarizeCosts(g.rows);
      g.live = g.rows.some(rowLive);
      g.docName = projectDocName(g.rows[0].meta, g.project);
    }
    return list.sort((a, b) => b.lastAt - a.lastAt);
  }

  // ── Search ──
  function buildMatcher(text, now) {
    const ranges = [];
    const words = [];
    for (const w of str(text).split(/\s+/)) {
      if (!w) continue;
      const r = parseDateToken(w, now);
      if (r) ranges.push(r); else words.push(w.toLowerCase());
    }
    return { ranges, words, empty: !ranges.length && !words.length };
  }
  function matchRow(row, matcher) {
    const mt = matcher && typeof matcher === 'object' ? matcher : { ranges: [], words: [], empty: true };
    if (mt.empty) return 0;
    const r = obj(row);
    const m = obj(r.meta);
    const time = completedAt(m);
    for (const [s, e] of mt.ranges || []) if (!(time >= s && time < e)) return null;
    const words = mt.words || [];
    if (!words.length) return 0;
    const fields = [
      [projectDocName(m, r.project), 1], [taskLabel(m), 2], [m.presetTitle, 3], [m.model, 5], [m.prompt, 6], [r.runId || m.runId, 8],
    ].map(([v, rank]) => [str(v).toLowerCase(), rank]);
    let best = Infinity;
    for (const w of words) {
      let hit = Infinity;
      for (const [v, rank] of fields) if (rank < hit && v.includes(w)) hit = rank;
      if (hit === Infinity) return null;
      if (hit < best) best = hit;
    }
    return best;
  }
  function searchRows(rows, text, now) {
    const mt = buildMatcher(text, now);
    const scored = [];
    for (const row of normalizeRows(rows)) {
      const score = matchRow(row, mt);
      if (score !== null) scored.push([score, row]);
    }
    scored.sort((a, b) => a[0] - b[0] || startedAt(b[1].meta) - startedAt(a[1].meta));
    return scored.map((s) => s[1]);
  }
  function searchGroups(groups, text, now) {
    const list = Array.isArray(groups) ? groups : [];
    const mt = buildMatcher(text, now);
    if (mt.empty) return list;
    const out = [];
    for (const g of list) {
      const rows = (Array.isArray(g && g.rows) ? g.rows : []).filter((r) => matchRow(r, mt) !== null);
      if (!rows.length) continue;
      out.push(Object.assign({}, g, { rows, count: rows.length, cost: summarizeCosts(rows), live: rows.some(rowLive) }));
    }
    return out;
  }

  // ── Checkpoints ──
  function checkpointProject(cp) {
    const m = /^cache:([^/]+)\/([^/]+)\/canvas\.png$/.exec(str(obj(cp).cacheRef));
    return m ? m[1] : '';
  }
  function checkpointTime(cp) {
    const c = obj(cp);
    const raw = c.time !== undefined && c.time !== null && c.time !== '' ? c.time : c.createdAt;
    if (typeof raw === 'number') return Number.isFinite(raw) && raw > 0 ? raw : 0;
    if (typeof raw === 'string' && raw.trim()) { const t = Date.parse(raw); return Number.isFinite(t) && t > 0 ? t : 0; }
    return 0;
  }
  function normalizeCheckpoints(list) {
    const out = [];
    for (const cp of Array.isArray(list) ? list : []) {
      if (!cp || typeof cp !== 'object') continue;
      const project = checkpointProject(cp) || (typeof cp.project === 'string' ? cp.project : '');
      const time = checkpointTime(cp);
      if (project && time > 0) out.push({ raw: cp, project, time });
    }
    return out.sort((a, b) => b.time - a.time);
  }
  const checkpointsForProject = (list, project) => normalizeCheckpoints(list).filter((c) => c.project === str(project));

  const K4RecordsCore = Object.freeze({
    DAY, POINTS_PER_USD, CACHED_KINDS, AJI_MODELS, GRS_MODELS,
    setPriceResolver, isCachedKind, isLocalToolKind, isLocalCompute, rateTable, priceOf, pointsToUsd, shotCounts, isLiveStatus,
    taskCost, costSnapshot, formatUsd, formatAmount, summarizeCosts,
    startedAt, completedAt, dayStart, dayLabel, clockLabel, whenLabel, parseDateToken,
    buildMatcher, matchRow, searchRows, searchGroups,
    projectLabel, projectDocName, taskLabel, normalizeRows, groupRows,
    checkpointProject, normalizeCheckpoints, checkpointsForProject,
  });
  if (root) root.K4RecordsCore = K4RecordsCore;
  if (typeof module === 'object' && module.exports) module.exports = K4RecordsCore;
})(typeof window !== 'undefined' ? window : null);
