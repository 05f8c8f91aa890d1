// The region runner against a scripted host: one card creator among concurrent groups, the
// slots and stagger, serialised saves, partial results, stopping, failures and account changes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const R = require('../../ui-pure/creative/region-workbench-runtime.js');
const C = require('../../ui-pure/creative/region-workbench-core.js');

const tick = () => new Promise((r) => setImmediate(r));
const sel = (w, h) => ({ left: 0, top: 0, right: w, bottom: h, width: w, height: h });

// A host whose every call is recorded; `generate` answers from `answer(request, callIndex)`.
function host(answer, extra = {}) {
  const h = { delays: [], requests: [], saves: [], reports: [], cancels: [], captures: [], inFlight: 0, maxInFlight: 0, current: true, n: 0 };
  h.deps = {
    isCurrent: () => h.current,
    delay: async (ms) => { h.delays.push(ms); await tick(); },
    async save(run) {
      h.inFlight++; h.maxInFlight = Math.max(h.maxInFlight, h.inFlight);
      await tick();
      h.saves.push(run.regions.map((r) => r.status).join(','));
      h.inFlight--;
    },
    changed() {},
    report: (e) => h.reports.push(e.message),
    capture: async (r) => { h.captures.push(r.id); return { id: 'in-' + r.id }; },
    asset: async (id) => ({ id, full: 'blob:' + id }),
    put: async (blob) => ({ id: 'out-' + (h.n++), width: 8, height: 8, blob }),
    sheet: async (regions, layout) => ({ sheet: regions.map((r) => r.id), side: layout.width }),
    split: async (blob, layout) => layout.items.map((it) => ({ id: blob + '/' + it.regionId, width: it.width, height: it.height })),
    async generate(req) { h.requests.push(req); return answer(req, h.requests.length - 1); },
    cancel: async (id) => { h.cancels.push(id); },
    ...extra,
  };
  h.runner = R.create(h.deps);
  return h;
}
const tilesRun = (n, batch = 1) => ({
  id: 'regions-1', mode: 'tiles', options: { batch }, layout: null,
  regions: Array.from({ length: n }, (_, i) => ({ id: 'region-' + i, selection: sel(100, 100), status: 'pending', attempts: 0, outputs: [], bound: true, inputAssetId: i === 1 ? '' : 'in-' + i })),
});

test('concurrent groups: one creator, their slots and stagger, one task id, serialised saves, partial results', async () => {
  const h = host((req) => {
    req.setTaskId(req.taskId);
    const n = req.slotBase === 2 ? 1 : req.count;
    return Array.from({ length: n }, (_, k) => ({ blob: 'b' + req.slotBase + k, imgId: 'img-' + (req.slotBase + k), shotIndex: req.slotBase + k }));
  });
  const run = tilesRun(3, 2);
  await h.runner.run(run, C.jobs(run, false));
  assert.deepEqual(h.delays, [0, 250, 500]);
  assert.deepEqual(h.requests.map((r) => r.append), [false, true, true]);
  assert.deepEqual(h.requests.map((r) => [r.slotBase, r.slotSize, r.plannedSlots, r.count]), [[0, 2, 6, 2], [2, 2, 6, 2], [4, 2, 6, 2]]);
  assert.equal(new Set(h.requests.map((r) => r.taskId)).size, 1);
  assert.match(h.requests[0].taskId, /^region-[0-9a-f-]{36}$/);
  assert.deepEqual(h.requests.map((r) => r.input.id), ['in-0', 'in-region-1', 'in-2']);
  assert.deepEqual(h.captures, ['region-1']);
  assert.equal(h.maxInFlight, 1);
  assert.deepEqual(run.regions.map((r) => [r.status, r.error, r.attempts, r.outputs.length, r.lastTaskId]), [
    ['done', '', 1, 2, h.requests[0].taskId], ['partial', '仅返回部分结果，可重试缺少的张数', 1, 1, h.requests[0].taskId], ['done', '', 1, 2, h.requests[0].taskId]]);
  assert.deepEqual(run.regions[2].outputs[1], { assetId: run.regions[2].outputs[1].assetId, taskId: h.requests[0].taskId, width: 8, height: 8, returned: false, imgId: 'img-5', shotIndex: 5 });
  assert.equal(h.runner.busy(), false);

  // A retry asks only for the missing count, and a new run gets a new shared id.
  const retry = C.jobs(run, true);
  assert.deepEqual(retry.map((g) => g[0].id), ['region-1']);
  await h.runner.run(run, retry);
  assert.deepEqual([h.requests[3].count, h.requests[3].append, h.requests[3].plannedSlots], [1, false, 2]);
  assert.notEqual(h.requests[3].taskId, h.requests[0].taskId);
  assert.equal(run.regions[1].status, 'done');
});

test('stitch: one sheet request, each returned sheet split back into every region', async () => {
  const h = host((req) => [{ blob: 'sheetA' }, { blob: 'sheetB' }]);
  const regions = [0, 1, 2].map((i) => ({ id: 'region-x' + i, selection: sel(100 + i * 50, 100), status: 'pending', attempts: 0, outputs: [], bound: true, inputAssetId: 'in' + i }));
  const run = { id: 'regions-s', mode: 'stitch', options: { batch: 2 }, regions, layout: C.stitchLayout(regions, 1024) };
  await h.runner.run(run, C.jobs(run, false));
  assert.equal(h.requests.length, 1);
  assert.deepEqual(h.requests[0].input, { sheet: ['region-x0', 'region-x1', 'region-x2'], side: 1024 });
  assert.deepEqual(regions.map((r) => [r.status, r.outputs.map((o) => o.assetId)]), regions.map((r) => ['done', ['sheetA/' + r.id, 'sheetB/' + r.id]]));
});

test('failures: unbound regions, empty replies, a busy runner, a stop and an account change', async () => {
  const unbound = host(() => [{ blob: 'x' }]);
  const a = tilesRun(2);
  a.regions[1].bound = false;
  await unbound.runner.run(a, C.jobs(a, false));
  assert.deepEqual(a.regions.map((r) => [r.status, r.error]), [['done', ''], ['failed', '恢复记录须先重新绑定原文档']]);
  assert.deepEqual(unbound.reports, ['恢复记录须先重新绑定原文档']);

  const empty = host(() => []);
  const b = tilesRun(1);
  await empty.runner.run(b, C.jobs(b, false));
  assert.deepEqual([b.regions[0].status, b.regions[0].error, empty.reports], ['failed', '本次没有返回结果', ['本次没有返回结果']]);

  // The first group hangs in generation until cancelled; the second is stopped before it starts.
  let release;
  const stop = host((req) => new Promise((_, reject) => { release = () => reject(new Error('cancelled')); }), {
    delay: async (ms) => { stop.delays.push(ms); if (ms) await new Promise((r) => { stop.later = r; }); },
  });
  const c = tilesRun(2);
  const going = stop.runner.run(c, C.jobs(c, false));
  while (!stop.requests.length) await tick();
  assert.equal(stop.runner.busy(), true);
  await assert.rejects(stop.runner.run(c, []), (e) => e.message === '区域任务正在运行');
  stop.runner.cancel();
  await tick();
  assert.deepEqual(stop.cancels, [stop.requests[0].taskId]);
  release();
  stop.later();
  await going;
  assert.deepEqual(c.regions.map((r) => [r.status, r.error]), [['interrupted', '已停止'], ['pending', undefined]]);
  assert.deepEqual(stop.reports, []);

  const switched = host(() => { switched.current = false; return [{ blob: 'x' }]; });
  const d = tilesRun(1);
  const before = switched.saves.length;
  await switched.runner.run(d, C.jobs(d, false));
  assert.deepEqual([d.regions[0].outputs.length, switched.reports, switched.saves.length], [0, [], before + 1]);
});
