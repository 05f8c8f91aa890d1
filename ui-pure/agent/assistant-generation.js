// Paid generations started by the assistant: a plan is prepared (target captured, cost and time
// estimated) and only then executed or submitted, after the user confirmed and the target was
// found unchanged. The model only ever sees the public preview; the capture, the connection and
// the host's closures stay in this controller's memory.
(function (root) {
  'use strict';

  const LIFE_MS = 5 * 60 * 1000;
  const MAX_PLANS = 10;
  const MAX_COUNT = 18;
  const MAX_BATCH = 12;

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const fail = (code, message, extra) => Object.assign(new Error(message), { code }, extra || {});
  const finite = (v) => (typeof v === 'number' || (typeof v === 'string' && v.trim() !== '')) && Number.isFinite(Number(v));

  // {left, top, right, bottom} or {x, y, width, height}; anything else is no selection.
  function rectangle(r) {
    if (!isObject(r)) return null;
    if ([r.left, r.top, r.right, r.bottom].every(finite)) return { left: Number(r.left), top: Number(r.top), right: Number(r.right), bottom: Number(r.bottom) };
    if ([r.x, r.y, r.width, r.height].every(finite)) return { left: Number(r.x), top: Number(r.y), right: Number(r.x) + Number(r.width), bottom: Number(r.y) + Number(r.height) };
    return null;
  }

  // The same document at the same size, and the same selection give or take one pixel per edge
  // (Photoshop rounds selection bounds differently between two reads).
  function sameTarget(a, b) {
    if (!isObject(a) || !isObject(b)) return false;
    if (text(a.docId) !== text(b.docId) || text(a.docName) !== text(b.docName)) return false;
    if (Number(a.docWidth) !== Number(b.docWidth) || Number(a.docHeight) !== Number(b.docHeight)) return false;
    const ra = rectangle(a.selection);
    const rb = rectangle(b.selection);
    if (!ra || !rb) return !ra && !rb;
    return ['left', 'top', 'right', 'bottom'].every((k) => Math.abs(ra[k] - rb[k]) <= 1);
  }

  const WHOLE_POINTS = /^(\d+) 积分$/;

  // One confirmation for a batch: counts add up, costs add up when every one is whole points.
  function combinedPreview(plans) {
    const first = plans[0].preview;
    const costs = plans.map((p) => text(p.preview.cost));
    const whole = costs.map((c) => WHOLE_POINTS.exec(c));
    let cost;
    if (whole.every(Boolean)) cost = whole.reduce((n, m) => n + Number(m[1]), 0) + ' 积分';
    else { const distinct = Array.from(new Set(costs.filter(Boolean))); cost = distinct.length ? distinct.join(' / ') : '费用未知'; }
    const out = Object.assign({}, first, {
      count: plans.reduce((n, p) => n + (Number(p.preview.count) || 0), 0),
      cost,
      batch: plans.length,
      planIds: plans.map((p) => p.planId),
    });
    if (plans.length > 1) {
      const names = Array.from(new Set(plans.map((p) => text(p.target.docName) || '目标图')));
      out.part = plans.length + ' 个目标（' + names.slice(0, 4).join('、') + (names.length > 4 ? ' 等' : '') + '）';
    }
    return out;
  }

  function create(hostIn) {
    const host = isObject(hostIn) ? hostIn : {};
    const now = typeof host.now === 'function' ? host.now : () => Date.now();
    const scope = () => text(typeof host.scope === 'function' ? host.scope() : 'anonymous') || 'anonymous';
    const plans = new Map();
    let epoch = 0;
    let seq = 0;

    const contextOf = (s, e) => () => { if (s !== scope() || e !== epoch) throw fail('ASSISTANT_SESSION_CHANGED', '账号或会话已经切换，这份计划作废'); };
    const live = (p) => !!p && p.scope === scope() && p.epoch === epoch && now() <= p.expiresAt;

    async function prepare(input) {
      const o = isObject(input) ? input : {};
      const count = o.count;
      if (!Number.isInteger(count) || count < 1 || count > MAX_COUNT) throw fail('ASSISTANT_BATCH_INVALID', '每批请选择 1 至 18 次');
      const checkContext = contextOf(scope(), epoch);
      const rec = await host.prepare({ count, presetId: o.presetId, presetTitle: o.presetTitle, checkContext });
      checkContext();
      if (!isObject(rec) || !isObject(rec.preview) || !isObject(rec.target)) throw fail('ASSISTANT_PLAN_INVALID', '生成计划没准备好（缺少预览或目标）');
      seq += 1;
      const planId = text(typeof host.id === 'function' ? host.id() : '') || 'assistant-plan-' + seq;
      const plan = Object.assign({}, rec, { scope: scope(), epoch, planId, expiresAt: now() + LIFE_MS, busy: false });
      plans.set(planId, plan);
      while (plans.size > MAX_PLANS) plans.delete(plans.keys().next().value);
      return Object.assign({ ok: true, planId, expiresAt: plan.expiresAt, requiresUserConfirmation: true }, rec.preview);
    }

    async function execute(planId) {
      const id = text(planId);
      const plan = plans.get(id);
      if (!live(plan)) { plans.delete(id); throw fail('ASSISTANT_PLAN_EXPIRED', '这份生成计划已失效，请重新准备'); }
      if (plan.busy) throw fail('ASSISTANT_PLAN_BUSY', '这份计划正在等待确认或执行');
      const checkContext = contextOf(plan.scope, plan.epoch);
      plan.busy = true;
      try {
        const agreed = await host.confirm(Object.assign({}, plan.preview, { planId: id }));
        checkContext();
        if (!agreed) return { ok: false, cancelled: true };
        if (now() > plan.expiresAt) { plans.delete(id); throw fail('ASSISTANT_PLAN_EXPIRED', '确认时间过长，请重新准备'); }
        const current = await host.target();
        checkContext();
        if (!sameTarget(current, plan.target)) throw fail('ASSISTANT_TARGET_CHANGED', 'Photoshop 的文档或选区已改变，尚未生成或扣费，请重新准备计划');
        // Removed before the billable run: a plan runs once at most.
        plans.delete(id);
        return await host.run(Object.assign({}, plan, { checkContext }));
      } finally { plan.busy = false; }
    }

    async function submit(planIds) {
      const ids = Array.isArray(planIds) ? Array.from(new Set(planIds.map(text).filter(Boolean))) : [];
      if (!ids.length || ids.length > MAX_BATCH || ids.length !== (Array.isArray(planIds) ? planIds.length : 0)) throw fail('ASSISTANT_BATCH_INVALID', '一次交 1 至 12 个计划');
      const batch = [];
      for (const id of ids) {
        const p = plans.get(id);
        if (!live(p)) { plans.delete(id); throw fail('ASSISTANT_PLAN_EXPIRED', '计划 ' + id + ' 已失效，请重新准备'); }
        if (p.busy) throw fail('ASSISTANT_PLAN_BUSY', '计划 ' + id + ' 正在等待确认或执行');
        batch.push(p);
      }
      const checkContext = contextOf(batch[0].scope, batch[0].epoch);
      for (const p of batch) p.busy = true;
      try {
        const agreed = await host.confirm(combinedPreview(batch));
        checkContext();
        if (!agreed) return { ok: false, cancelled: true };
        if (batch.some((p) => now() > p.expiresAt)) { for (const p of batch) plans.delete(p.planId); throw fail('ASSISTANT_PLAN_EXPIRED', '确认时间过长，请重新准备'); }
        const jobs = [];
        for (const p of batch) {
          // The image was captured at preparation and the result goes back to that document by
          // its id, so the document only has to be still open at the same size.
          let alive;
          if (typeof host.targetAlive === 'function') alive = !!(await host.targetAlive(p.target));
          else alive = sameTarget(await host.target(), p.target);
          checkContext();
          plans.delete(p.planId);
          const doc = text(p.target.docName);
          if (!alive) {
            jobs.push({ planId: p.planId, ok: false, code: 'ASSISTANT_TARGET_CLOSED', message: '「' + (doc || '目标图') + '」关掉了或尺寸变了，这一单没发、没扣费' });
            continue;
          }
          const run = Promise.resolve().then(() => host.run(Object.assign({}, p, { checkContext })));
          run.catch(() => {});
          if (typeof host.onSubmitted === 'function') { try { host.onSubmitted(p, run); } catch (_) { /* the job still runs */ } }
          jobs.push({ planId: p.planId, jobId: p.planId, ok: true, submitted: true, doc, count: p.preview.count });
        }
        return { ok: jobs.every((j) => j.ok), submitted: jobs.filter((j) => j.ok).length, jobs };
      } finally { for (const p of batch) p.busy = false; }
    }

    function clear() { plans.clear(); epoch += 1; }

    return { prepare, execute, submit, clear, size: () => plans.size };
  }

  const K4AssistantGeneration = Object.freeze({ create, sameTarget, rectangle, combinedPreview });
  root.K4AssistantGeneration = K4AssistantGeneration;
  if (typeof module === 'object' && module.exports) module.exports = K4AssistantGeneration;
})(typeof window !== 'undefined' ? window : globalThis);
