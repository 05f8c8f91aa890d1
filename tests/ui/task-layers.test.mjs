// The rules between a return and the Photoshop document: pairing placed layers with shots,
// grouping per task, the hover linkage, stamp verdicts and the watch, the sampler's texts; and
// the preview strip's and big box's placement rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const L = require('../../ui-pure/records/task-layers.js');
const T = require('../../ui-pure/records/tween-preview.js');

// A clock and timers the test moves by hand.
function clock() {
  let now = 0, seq = 0;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout: (fn, ms) => { const id = ++seq; timers.set(id, { at: now + ms, fn }); return id; },
    clearTimeout: (id) => timers.delete(id),
    setInterval: (fn, ms) => { const id = ++seq; timers.set(id, { at: now + ms, fn, every: ms }); return id; },
    clearInterval: (id) => timers.delete(id),
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const next = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!next) break;
        const [id, t] = next;
        now = t.at;
        if (t.every) t.at += t.every; else timers.delete(id);
        await t.fn();
        await new Promise((r) => setImmediate(r));
      }
      now = end;
    },
    pending: () => timers.size,
  };
}

// The page side of one Photoshop document: what the link actions answer.
function photoshop() {
  const calls = [];
  let next = 500;
  const groups = new Map();
  const send = async (action, params) => {
    calls.push({ action, params });
    if (action === 'ps.group.create') { const id = ++next; groups.set(id, params); return { ok: true, data: { groupId: id } }; }
    if (action === 'ps.group.addTo') return groups.has(params.groupId) ? { ok: true, data: {} } : { ok: false, error: '找不到原来的组' };
    if (action === 'ps.group.stampProbe') return { ok: true, data: { ok: true, isActiveDocument: true, groups: params.groupIds.map((g) => ({ groupId: g, found: true, groupIndex: 1, siblingIds: [77, g], near: [] })) } };
    return { ok: true, data: {} };
  };
  return { calls, send, of: (a) => calls.filter((c) => c.action === a) };
}
function page(ps, settings = {}) {
  const tasks = new Map();
  const logs = [];
  const deps = {
    settings: () => ({ autoGroup: true, autoDismissOnStamp: true, returnGroupColor: 'blue', ...settings }),
    send: ps.send,
    update: (t, patch) => Object.assign(tasks.get(t.id) || t, patch),
    log: (text, level) => logs.push([text, level]),
    setTaskbar: () => {}, ensureWatch: () => {},
    colorOf: (v) => (v === 'blue' ? { value: 'blue', label: '蓝' } : { value: 'none', label: '不给颜色' }),
    random: () => 0.5,
    report: () => {}, state: L.createStampState(),
  };
  deps.recordBaseline = (t, g, d, o) => L.recordStampBaseline(deps, t, g, d, o);
  return { deps, logs, track: (t) => { tasks.set(t.id, t); return t; } };
}
const outputs = (...indexes) => indexes.map((index) => ({ index }));

test('placed ids pair with the outputs at their own positions, and hovering a shot solos its layer', async () => {
  assert.deepEqual(L.pairPlaced(['a', null, 'c', 'd'], outputs(0, 1, 2, 3)).map((p) => [p.shot, p.layerId]), [[0, 'a'], [2, 'c'], [3, 'd']]);
  assert.deepEqual(L.pairPlaced(['x', 'y'], outputs(3, 1)).map((p) => [p.shot, p.layerId]), [[3, 'x'], [1, 'y']], 'sorted outputs keep their shots');
  const ps = photoshop();
  const { deps, track } = page(ps);
  const task = track({ id: 1, taskId: 'T1', kind: 'generation', shots: [{}, {}, {}, {}] });
  await L.autoGroupAfterTransfer(deps, task, { layerIds: ['a', null, 'c', 'd'], docId: 101 }, 101, outputs(0, 1, 2, 3), () => true);
  assert.deepEqual(task.psLayerByShot, { 0: 'a', 2: 'c', 3: 'd' });
  const c = clock();
  const solo = L.createSolo({ settings: deps.settings, send: ps.send, setTimeout: c.setTimeout, clearTimeout: c.clearTimeout });
  solo.solo(task, 1, false);            // shot 1 never landed: nothing to show
  solo.solo(task, 2, false);
  solo.solo(task, 2, false);            // the same key again sends nothing more
  await c.advance(89);
  assert.equal(ps.of('ps.group.soloOwned').length, 0, 'waits out the 90 ms debounce');
  await c.advance(1);
  const sent = ps.of('ps.group.soloOwned');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].params.soloLayerId, 'c');
  assert.equal(sent[0].params.focusRegion, false);
  assert.deepEqual(sent[0].params.ownedLayerIds, ['a', 'c', 'd']);
});

test('a failed solo lets the next hover of the same image send again', async () => {
  const c = clock();
  let answer = { ok: false, error: '桥断了' };
  const sent = [];
  const solo = L.createSolo({ settings: () => ({}), send: async (a, p) => { sent.push(p); return answer; }, setTimeout: c.setTimeout, clearTimeout: c.clearTimeout });
  const task = { id: 2, psDocId: 9, psLayerByShot: { 0: 41 }, psLayerIds: [41] };
  solo.solo(task, 0); await c.advance(100);
  answer = { ok: true, data: { ok: true } };
  solo.solo(task, 0); await c.advance(100);
  solo.solo(task, 0); await c.advance(100);
  assert.equal(sent.length, 2);
  assert.equal(L.createSolo({ settings: () => ({ autoGroup: false }), send: async () => ({ ok: true }) }).solo(task, 0), false, 'autoGroup off: no linkage');
});

test('the first return makes a "画匣-" group with its colour and baseline; the second joins it; two documents make two groups', async () => {
  const ps = photoshop();
  const { deps, logs, track } = page(ps);
  const task = track({ id: 3, taskId: 'T3', kind: 'generation', shots: [{}, {}, {}] });
  await L.autoGroupAfterTransfer(deps, task, { layerIds: [11], docId: 101 }, 101, outputs(0), () => true);
  const made = ps.of('ps.group.create')[0].params;
  assert.match(made.groupName, /^画匣-[0-9A-Z]{6}$/);
  assert.deepEqual([made.docId, made.layerIds], [101, [11]]);
  assert.equal(task.psGroupName, made.groupName);
  assert.deepEqual(task.stampBaseline, [77, task.psGroupId], 'the group level at grouping time');
  assert.deepEqual(ps.of('ps.layer.properties')[0].params, { docId: 101, layerId: task.psGroupId, color: 'blue' });
  assert.ok(logs.some(([t]) => t === '已给组上标注色：蓝'));

  await L.autoGroupAfterTransfer(deps, task, { layerIds: [12, 13], docId: 101 }, 101, outputs(1, 2), () => true);
  assert.equal(ps.of('ps.group.create').length, 1, 'no second group');
  assert.deepEqual(ps.of('ps.group.addTo')[0].params, { docId: 101, groupId: task.psGroupId, layerIds: [12, 13] });
  assert.deepEqual(task.psLayerByShot, { 0: 11, 1: 12, 2: 13 }, 'earlier pairs stay');
  assert.equal(ps.of('ps.group.stampProbe').length, 1, 'a recorded baseline is never replaced');

  const two = track({ id: 4, taskId: 'T4', kind: 'generation', shots: [{}, {}] });
  await L.autoGroupAfterTransfer(deps, two, { layerIds: [21, 22], docId: 101 }, 101, [{ index: 0, regionDocId: 101 }, { index: 1, regionDocId: 102 }], () => true);
  assert.deepEqual(ps.of('ps.group.create').slice(1).map((c) => c.params.docId), [101, 102]);
  assert.equal(two.psGroupId, undefined, 'no group id for a task over two documents');
  assert.equal(two.stampBaseline, undefined);
  assert.equal(two.psDocId, 101);
});

test('grouping failures are logged and never stop the layer bookkeeping; autoGroup off only records', async () => {
  const ps = photoshop();
  const send = async (a, p) => (a === 'ps.group.create' ? { ok: false, error: '文档在忙' } : ps.send(a, p));
  const { deps, logs, track } = page({ ...ps, send });
  deps.send = send;
  const task = track({ id: 5, kind: 'generation', shots: [{}] });
  await L.autoGroupAfterTransfer(deps, task, { layerIds: [31], docId: 7 }, 7, outputs(0), () => true);
  assert.deepEqual(task.psLayerByShot, { 0: 31 });
  assert.ok(logs.some(([t]) => t === '自动编组失败：文档在忙'));
  const off = page(photoshop(), { autoGroup: false });
  const t2 = off.track({ id: 6, kind: 'generation', shots: [{}] });
  await L.autoGroupAfterTransfer(off.deps, t2, { layerIds: [32], docId: 7 }, 7, outputs(0), () => true);
  assert.deepEqual([t2.psLayerByShot, t2.psDocId, t2.psGroupId], [{ 0: 32 }, 7, undefined]);
});

test('only a plain new layer directly above the group is a stamp', () => {
  const task = { stampBaseline: [5, 9] };
  const owned = new Set(['3']);
  const group = (above) => ({ found: true, groupIndex: 1, near: [above, { id: 9, index: 1, kind: 'group' }].filter(Boolean) });
  const cases = [
    [{ id: 40, index: 0, kind: 'pixel' }, true, 'a new pixel layer'],
    [{ id: 5, index: 0, kind: 'pixel' }, false, 'in the baseline'],
    [{ id: 3, index: 0, kind: 'pixel' }, false, 'a task\'s own layer'],
    [{ id: 41, index: 0, kind: 'layerSection' }, false, 'a container'],
    [{ id: 42, index: 0, kind: '', hasChildren: false }, false, 'no kind but a children mark'],
    [{ id: 43, index: 0, kind: 'smartObject' }, false, 'a smart object'],
    [null, false, 'nothing above'],
  ];
  for (const [above, stamp, what] of cases) assert.equal(L.judgeStamp(group(above), task, owned).stamp, stamp, what);
  assert.equal(L.judgeStamp({ found: false }, task, owned).stamp, false);
  assert.equal(L.judgeStamp({ found: true, groupIndex: 'x', near: [] }, task, owned).stamp, false);
});

test('the stamp watch removes a stamped task only in the active document, and says once that a plug-in cannot probe', async () => {
  const c = clock();
  const reports = [], dismissed = [];
  let answer = { ok: true, data: { ok: true, isActiveDocument: false, groups: [{ groupId: 9, found: true, groupIndex: 1, near: [{ id: 40, index: 0, kind: 'pixel' }, { id: 9, index: 1, kind: 'group' }] }] } };
  let actions = [['ps.doc.info', '文档信息']];
  const tasks = [{ id: 1, kind: 'generation', psGroupId: 9, psDocId: 101, stampBaseline: [9], status: 'done', psLayerIds: [11] }];
  const probes = [];
  const watch = L.createStampWatch({
    settings: () => ({}), connected: () => true, actions: () => actions, tasks: () => tasks,
    send: async (a, p) => { probes.push(p); return answer; }, report: (code) => reports.push(code), log: () => {},
    dismiss: (t) => { dismissed.push(t.id); tasks.splice(tasks.indexOf(t), 1); },
    setInterval: c.setInterval, clearInterval: c.clearInterval, setTimeout: c.setTimeout, clearTimeout: c.clearTimeout,
  });
  watch.ensure();
  await c.advance(L.PROBE_MS * 3);
  assert.deepEqual(reports, ['STAMP_PROBE_MISSING'], 'once per session');
  assert.equal(probes.length, 0);
  actions = null;   // an older list unknown: probe
  await c.advance(L.PROBE_MS);
  assert.deepEqual(probes[0], { docId: 101, groupIds: [9] });
  assert.deepEqual(dismissed, [], 'not the document the user looks at');
  answer.data.isActiveDocument = true;
  tasks[0].status = 'running';
  await c.advance(L.PROBE_MS);
  assert.deepEqual(dismissed, [], 'a running task takes no part');
  tasks[0].status = 'done';
  await c.advance(L.PROBE_MS);
  assert.deepEqual(dismissed, [1]);
  watch.stop();
  assert.equal(watch.running(), false);
});

test('probe failures: each distinct message reported once; an unknown action says "missing"', async () => {
  const reports = [];
  const tasks = [{ id: 1, kind: 'generation', psGroupId: 9, psDocId: 101, stampBaseline: [9], status: 'done' }];
  let answer = { ok: false, error: 'PS 在忙', code: 'BUSY' };
  const watch = L.createStampWatch({ settings: () => ({}), connected: () => true, actions: () => null, tasks: () => tasks, send: async () => answer, report: (code, o) => reports.push([code, o.title || '']), log: () => {}, dismiss: () => {} });
  await watch.round(); await watch.round();
  answer = { ok: false, error: '插件不认识这个操作：ps.group.stampProbe', code: 'UNKNOWN_ACTION' };
  await watch.round(); await watch.round();
  assert.deepEqual(reports, [['STAMP_PROBE_FAILED', '盖印探针没跑成：PS 在忙'], ['STAMP_PROBE_MISSING', '']]);
});

test('the sampler ticks at once, every second while subscribed, and stops with the last subscriber', async () => {
  const c = clock();
  let n = 0;
  const mon = L.createPerfMonitor({
    sample: async () => ({ ok: true, process: { memMB: 812.25, cpuPercent: 3, cpuPercentOfOneCore: 24.5, processCount: 4 }, system: { memUsedMB: 9000, memTotalMB: 16000, cores: 8 }, gpu: { supported: false, reason: '没有 NVML' } }),
    images: () => ({ count: 3, fullBytes: 3 * 1048576, thumbBytes: 524288 }), tasks: () => 2,
    setInterval: c.setInterval, clearInterval: c.clearInterval,
  });
  const seen = [];
  const off1 = mon.subscribe(() => { throw new Error('a broken subscriber'); });
  const off2 = mon.subscribe((s) => { seen.push(s); n++; });
  await new Promise((r) => setImmediate(r));
  assert.equal(seen[0], null, 'the last sample (none yet) at once');
  const s = seen.at(-1);
  assert.equal(L.perfSummaryLine(s), '内存 812.3 MB　·　CPU 3%　·　GPU 不支持　·　图片 3 张 / 3.5 MB');
  assert.deepEqual(L.perfDetailText(s).split('\n'), [
    '进程内存：812.3 MB（4 个进程）', '进程 CPU：3%（整机口径） · 24.5%（单核口径）', '系统内存：9000 / 16000 MB · 8 核',
    '显卡：不支持（没有 NVML）', '图片缓存：3 张 · 原图 3 MB · 缩略图 0.5 MB', '任务卡：2 张']);
  await c.advance(3000);
  assert.equal(n, 5);
  off1(); off2();
  assert.equal(mon.running(), false);
  await c.advance(3000);
  assert.equal(n, 5);
  assert.equal(L.perfSummaryLine(null), '正在采样…');
  const bare = L.createPerfMonitor({ setInterval: c.setInterval, clearInterval: c.clearInterval });
  assert.equal(L.perfSummaryLine(await bare.tick()), '采样不可用：当前环境不支持性能采样');
  assert.equal(L.perfDetailText({ ok: false }), '暂无数据。');
  for (const [v, d, text] of [[3, 1, '3'], [2.345, 1, '2.3'], [2.345, 2, '2.35'], ['x', 1, '—'], [NaN, 1, '—']]) assert.equal(L.perfNum(v, d), text);
});

test('the strip: ready, failed, pending order; pages of four; the rail turns a page past 40', () => {
  const task = { kind: 'generation', shots: [{}, { restoreState: 'done', imgId: 'b' }, { error: '超时' }, { restoreState: 'done', imgId: 'd' }] };
  assert.deepEqual(T.stripOrder(task).map((c) => c.kind + c.index), ['ready1', 'ready3', 'error2', 'pending0']);
  for (const [n, pages] of [[0, 1], [3, 1], [4, 1], [9, 3]]) assert.equal(T.stripPages(n), pages, n + ' images');
  let now = 0;
  const rail = T.createRailWheel(() => now);
  assert.equal(rail(30, 3, 0), null, '30 does nothing');
  assert.equal(rail(15, 3, 0), 1, '15 more turns a page');
  now += 100;
  assert.equal(rail(60, 3, 1), null, 'resting after a turn');
  now += 300;
  assert.equal(rail(-45, 3, 1), 0);
  now += 300;
  assert.equal(rail(-45, 3, 0), null, 'clamped at the first page');
  assert.equal(T.createRailWheel(() => 0)(500, 1, 0), null, 'one page: nothing');
});

test('the box shares the strip\'s edges and the card pile\'s height, capped at 62 %; free mode makes a square', () => {
  const strip = { left: 340, top: 520, right: 880, bottom: 650, width: 540, height: 130 };
  const pile = [0, 1, 2, 3].map((i) => ({ top: 10 + i * 34, bottom: 410 + i * 34, width: 300, height: 400 }));
  assert.deepEqual(T.boxForTask(strip, pile, 1000), { left: 340, top: 10, width: 540, height: 502 });
  assert.deepEqual(T.boxForTask(strip, pile, 700), { left: 340, top: 512 - 434, width: 540, height: 434 }, 'the top moves down, the bottom stays');
  assert.deepEqual(T.boxForTask(strip, [{ top: 0, bottom: 10, width: 30, height: 10 }], 1000), { left: 340, top: 100, width: 540, height: 412 }, 'no pile: 420 above the strip');
  const high = { left: 340, top: 700, right: 880, bottom: 830, width: 540, height: 130 };
  const sq = T.boxFreeSquare(high, 1200, 1000);
  assert.deepEqual([sq.width, sq.height], [540, 540]);
  assert.ok(Math.abs(high.top - (sq.top + sq.height) - 16.57) < 1e-9, '16.57 px above the strip');
  assert.deepEqual([T.boxFreeSquare(strip, 1200, 1000).width, T.boxFreeSquare(strip, 1200, 1000).height], [495, 495], 'neither fits: shrunk to the larger space');
  const low = T.boxFreeSquare({ left: 20, top: 100, right: 560, bottom: 230, width: 540, height: 130 }, 1200, 1000);
  assert.ok(Math.abs(low.top - 246.57) < 1e-9, 'below when it does not fit above');
});
