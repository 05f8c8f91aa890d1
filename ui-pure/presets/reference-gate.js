/* K4ReferenceLimits, K4ReferenceCapability, K4ReferenceGate — how many extra images a
 * generation may carry. Every place that adds or sends references asks the one gate, so the
 * card, the prompt box and the send path can never disagree on a limit. The image captured
 * from Photoshop is the main image and is never counted here. */
(function (root) {
  'use strict';

  const MIB = 1024 * 1024;
  const K4ReferenceLimits = Object.freeze({
    // A product decision, below what the image services accept.
    REFS_MAX: 5,
    TOTAL_MAX: 6,
    BYTES_MAX: 96 * MIB,
    // Older presets hold up to 12; workflows default to it too.
    STORED_MAX: 12,
    FORMATS: Object.freeze(['image/png', 'image/jpeg', 'image/webp']),
  });
  const L = K4ReferenceLimits;

  // Built-in rows only for models that accept fewer than the product limit.
  const TABLE = Object.freeze({
    'gemini-2.5-flash-image': Object.freeze({ supportsReference: true, maxReferences: 3 }),
  });
  let remote = new Map();

  function cleanRow(row) {
    if (!row || typeof row !== 'object' || typeof row.id !== 'string' || !row.id) return null;
    const out = {};
    if (typeof row.supportsReference === 'boolean') out.supportsReference = row.supportsReference;
    if (typeof row.maxReferences === 'number' && Number.isFinite(row.maxReferences)) out.maxReferences = Math.max(0, Math.trunc(row.maxReferences));
    return Object.keys(out).length ? out : null;
  }

  const K4ReferenceCapability = Object.freeze({
    TABLE,
    setRemote(rows) {
      const next = new Map();
      for (const row of Array.isArray(rows) ? rows : []) {
        const c = cleanRow(row);
        if (c) next.set(row.id, c);
      }
      remote = next;
    },
    forModel(model) {
      const id = typeof model === 'string' ? model : '';
      const own = remote.get(id);
      const from = own ? 'remote' : (Object.prototype.hasOwnProperty.call(TABLE, id) ? 'table' : '');
      const row = own || TABLE[id] || {};
      return {
        supportsReference: row.supportsReference !== false,
        maxReferences: typeof row.maxReferences === 'number' ? row.maxReferences : null,
        from,
      };
    },
  });

  let contextProvider = null;
  const rules = new Map();
  const adapters = new Map();

  const num = (v) => { const n = Number(v); return Number.isFinite(n) && n > 0 ? n : 0; };
  const whole = (v) => Math.max(0, Math.floor(Number(v)));

  function check(input) {
    let base = {};
    if (typeof contextProvider === 'function') { try { base = contextProvider() || {}; } catch (_) { base = {}; } }
    const q = Object.assign({}, base, input || {});
    const count = num(q.count), adding = num(q.adding);
    const bytes = num(q.bytes) + num(q.addingBytes);
    const name = q.modelName || q.model || '当前模型';
    let max = L.REFS_MAX, blockedBy = '总量', reason = '';

    if (q.workflow) {
      const adapter = adapters.get(q.workflow) || adapters.get('*');
      let r = null;
      if (adapter) { try { r = adapter(q) || null; } catch (_) { r = null; } }
      max = r && typeof r.max === 'number' && Number.isFinite(r.max) ? whole(r.max) : L.STORED_MAX;
      blockedBy = '工作流';
      if (r && r.reason) reason = String(r.reason);
    } else {
      const cap = K4ReferenceCapability.forModel(q.model);
      if (!cap.supportsReference) { max = 0; blockedBy = '模型'; reason = name + ' 不支持参考图'; }
      else if (cap.maxReferences !== null && cap.maxReferences < max) { max = cap.maxReferences; blockedBy = '模型'; }
    }

    for (const [ruleName, rule] of rules) {
      let r = null;
      try { r = rule(q, { max, blockedBy }) || null; } catch (_) { r = null; }
      // A rule may only lower the limit: a looser rule never lifts another's refusal.
      if (r && typeof r.max === 'number' && Number.isFinite(r.max) && r.max < max) {
        max = whole(r.max);
        blockedBy = r.blockedBy || ruleName;
        reason = r.reason ? String(r.reason) : '';
      }
    }

    let allowed = count + adding <= max;
    if (!allowed && !reason) {
      if (blockedBy === '模型') reason = name + ' 最多 ' + max + ' 张参考图，你已经加了 ' + count + ' 张';
      else if (blockedBy === '工作流') reason = '这个工作流最多 ' + max + ' 张参考图，你已经加了 ' + count + ' 张';
      else reason = '参考图最多 ' + max + ' 张（加原图共 ' + (max + 1) + ' 张），你已经加了 ' + count + ' 张';
    }
    if (allowed && bytes > L.BYTES_MAX) {
      allowed = false;
      blockedBy = '本机上限';
      reason = '参考图加起来太大了（' + Math.round(bytes / MIB) + ' MB，最多 ' + Math.round(L.BYTES_MAX / MIB) + ' MB）';
    }
    return {
      allowed, max, remaining: Math.max(0, max - count), formats: L.FORMATS.slice(), onExceed: 'reject',
      reason: allowed ? '' : reason, blockedBy,
    };
  }

  const K4ReferenceGate = Object.freeze({
    check,
    setContext(provider) { contextProvider = typeof provider === 'function' ? provider : null; },
    registerRule(name, fn) {
      const key = String(name || '');
      if (!key) return;
      // Replacing keeps the rule's first position, so the order stays that of registration.
      if (typeof fn === 'function') rules.set(key, fn); else rules.delete(key);
    },
    registerWorkflowAdapter(name, fn) {
      const key = String(name || '');
      if (!key) return;
      if (typeof fn === 'function') adapters.set(key, fn); else adapters.delete(key);
    },
  });

  if (root) Object.assign(root, { K4ReferenceLimits, K4ReferenceCapability, K4ReferenceGate });
  if (typeof module === 'object' && module.exports) module.exports = { K4ReferenceLimits, K4ReferenceCapability, K4ReferenceGate };
})(typeof window !== 'undefined' ? window : null);
