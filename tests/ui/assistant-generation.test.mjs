// Generation plans the assistant may start: the target check, the combined confirmation of a
// batch, plans that run once, expire or are dropped; and the framing standard's two checks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const G = require('../../ui-pure/agent/assistant-generation.js');
const F = require('../../ui-pure/agent/pe-framing.js');

const target = (sel, over = {}) => Object.assign({ docId: 101, docName: 'a.psd', docWidth: 4000, docHeight: 3000, selection: sel }, over);

test('sameTarget: one pixel per edge, documents by id, name and size', () => {
  const base = target({ left: 100, top: 100, right: 300, bottom: 200 });
  const cases = [
    [target({ left: 101, top: 99, right: 301, bottom: 199 }), true],
    [target({ left: 102, top: 100, right: 302, bottom: 200 }), false],
    [target({ x: 100, y: 100, width: 200, height: 100 }), true],
    [target(null), false],
    [target({ left: 100, top: 100, right: 300, bottom: 200 }, { docWidth: 4001 }), false],
    [target({ left: 100, top: 100, right: 300, bottom: 200 }, { docId: 102 }), false],
  ];
  for (const [b, want] of cases) assert.equal(G.sameTarget(base, b), want, JSON.stringify(b.selection));
  assert.equal(G.sameTarget(target(null), target(null)), true);
});

function controller(over = {}) {
  let t = 0;
  const clock = { now: 0 };
  const runs = [];
  const confirms = [];
  let current = target({ left: 0, top: 0, right: 10, bottom: 10 });
  const host = Object.assign({
    now: () => clock.now, scope: () => 'a', id: () => 'plan-' + (++t),
    prepare: async (i) => ({ target: current, preview: { preset: 'p', part: '当前 Photoshop 选区', count: i.count, cost: (i.count * 4) + ' 积分', eta: '时间未知', source: 'platform' }, privateConfig: { secret: 'k' } }),
    confirm: async (p) => { confirms.push(p); return true; },
    target: async () => current,
    run: async (plan) => { runs.push(plan.planId); return { ok: true, summary: { status: 'done' } }; },
  }, over);
  return { g: G.create(host), clock, runs, confirms, move: (t2) => { current = t2; } };
}

test('plans: preview only, one run each, a moved selection, expiry and the eleventh plan', async () => {
  const { g, clock, runs, move } = controller();
  await assert.rejects(g.prepare({ count: 19 }), { code: 'ASSISTANT_BATCH_INVALID', message: '每批请选择 1 至 18 次' });
  const p = await g.prepare({ count: 2 });
  assert.deepEqual(Object.keys(p).sort(), ['cost', 'count', 'eta', 'expiresAt', 'ok', 'part', 'planId', 'preset', 'requiresUserConfirmation', 'source']);
  move(target({ left: 2, top: 0, right: 12, bottom: 10 }));
  await assert.rejects(g.execute(p.planId), { code: 'ASSISTANT_TARGET_CHANGED' });
  assert.deepEqual(runs, []);
  move(target({ left: 1, top: 0, right: 11, bottom: 10 }));
  assert.equal((await g.execute(p.planId)).ok, true);
  await assert.rejects(g.execute(p.planId), { code: 'ASSISTANT_PLAN_EXPIRED' });
  const ids = [];
  for (let i = 0; i < 11; i += 1) ids.push((await g.prepare({ count: 1 })).planId);
  await assert.rejects(g.execute(ids[0]), { code: 'ASSISTANT_PLAN_EXPIRED' });
  clock.now = 5 * 60 * 1000 + 1;
  await assert.rejects(g.execute(ids[5]), { code: 'ASSISTANT_PLAN_EXPIRED', message: '这份生成计划已失效，请重新准备' });
  const late = await g.prepare({ count: 1 });
  g.clear();
  await assert.rejects(g.execute(late.planId), { code: 'ASSISTANT_PLAN_EXPIRED' });
});

test('a batch: one confirmation with the costs added up, closed documents skipped without a run', async () => {
  const alive = new Set([101, 102]);
  const { g, runs, confirms } = controller({ targetAlive: async (t) => alive.has(t.docId) });
  const a = await g.prepare({ count: 3 });
  const b = await g.prepare({ count: 2 });
  await assert.rejects(g.submit([a.planId, a.planId]), { code: 'ASSISTANT_BATCH_INVALID' });
  alive.delete(101);
  const r = await g.submit([a.planId, b.planId]);
  assert.equal(confirms.at(-1).cost, '20 积分');
  assert.equal(confirms.at(-1).count, 5);
  assert.equal(confirms.at(-1).part, '2 个目标（a.psd）');
  assert.equal(r.ok, false);
  assert.equal(r.jobs[0].code, 'ASSISTANT_TARGET_CLOSED');
  assert.equal(r.jobs[0].message, '「a.psd」关掉了或尺寸变了，这一单没发、没扣费');
  await new Promise((res) => setImmediate(res));
  assert.deepEqual(runs, []);
  const mixed = G.combinedPreview([{ preview: { cost: '12 积分', count: 1 }, target: { docName: 'x' }, planId: '1' }, { preview: { cost: '使用自己的 API，费用由服务商收取', count: 1 }, target: { docName: 'y' }, planId: '2' }]);
  assert.equal(mixed.cost, '12 积分 / 使用自己的 API，费用由服务商收取');
  const declined = controller({ confirm: async () => false });
  const c = await declined.g.prepare({ count: 1 });
  assert.deepEqual(await declined.g.submit([c.planId]), { ok: false, cancelled: true });
  assert.deepEqual(await declined.g.execute(c.planId), { ok: false, cancelled: true });
});

test('framing: padFor and check', () => {
  const r = (w, h) => ({ left: 0, top: 0, right: w, bottom: h });
  assert.deepEqual(F.padFor(r(400, 300), 4000, 3000), { padPercent: 50, side: 800, occupy: 0.5 });
  assert.deepEqual(F.padFor(r(200, 200), 4000, 3000), { padPercent: 100, side: 768, occupy: 0.26 });
  assert.deepEqual(F.padFor(r(2500, 100), 4000, 4000), { padPercent: 10, side: 2500, occupy: 1, note: '目标本身就超过 2048，建议分块框' });
  assert.deepEqual(F.padFor(r(1200, 900), 1500, 1000), { padPercent: 10, side: 1200, occupy: 1, note: '目标已经快占满画布短边，只能少包一点' });
  const tight = F.check([r(1000, 1000)], [r(1300, 1300)], 3000, 3000);
  assert.equal(tight.ok, false);
  assert.equal(tight.items[0].occupy, 0.77);
  assert.match(tight.items[0].problems[0], /^框得太紧：目标占了选区 77%（标准 35%～65%）/);
  assert.equal(tight.items[0].suggestPadPercent, 50);
  assert.match(F.check([r(1000, 1000)], [r(3000, 3000)], 4000, 4000).items[0].problems[0], /^选区长边 3000 超过 2048/);
  assert.deepEqual(F.check([r(400, 300)], [r(800, 800)], 4000, 3000), { ok: true, items: [{ index: 0, side: 800, occupy: 0.5, ok: true }], rule: F.BRIEF });
  assert.ok(F.TEXT.includes('padPercent 50') && F.TEXT.includes('大约是 27'));
});
