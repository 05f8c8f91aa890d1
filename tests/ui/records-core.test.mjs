// The records core outside a page: prices by each provider's billing rule, totals, date words
// on fixed clocks, search ranking, grouping and checkpoints.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const R = require('../../ui-pure/records/records-core.js');
const local = (...a) => new Date(...a).getTime();
afterEach(() => { R.setPriceResolver('aji', null); R.setPriceResolver('momo', null); });

test('each provider bills by its own rule and unknown prices never read as free or zero', () => {
  const shots = (...states) => states.map((s) => (s === 'ok' ? { done: true, hasImage: true } : s === 'err' ? { error: '没出来' } : { done: false }));
  const rows = [
    // [what the user would see wrong, meta, expected fields]
    ['AJI bills every launched image', { provider: 'aji', model: 'AJbanana3', size: '2K', batch: 4, status: 'done', shots: shots('ok', 'ok', 'err', 'q') },
      { table: 'aji', count: 4, unit: 0.16, unitKind: 'usd', status: 'priced', pendingBilling: false }],
    ['GRS bills successes in points', { provider: 'other', connectionSlot: 'grs', model: 'nano-banana-pro', size: '1K', batch: 4, status: 'done', shots: shots('ok', 'ok', 'ok', 'err') },
      { table: 'grs', usd: 0.6, unit: 2, unitKind: 'points', count: 3 }],
    ['older GRS records carry provider grs', { provider: 'grs', model: 'nano-banana-pro-vip', size: '4K', batch: 1, status: 'done', shots: shots('ok') },
      { table: 'grs', unit: 3, count: 1 }],
    ['the Qwen mode keeps aji as provider but is billed by its own service', { provider: 'aji', connectionSlot: 'qwen', model: 'AJbanana3', batch: 1, status: 'done' },
      { table: 'billing', pendingBilling: true, status: 'pending' }],
    ['own keys still cost money', { provider: 'aji', computeSource: 'own', model: 'gpt-image-2', size: '1K', batch: 2, status: 'done', shots: shots('ok', 'ok') },
      { table: 'aji', count: 2, status: 'priced' }],
    ['local compute is free', { provider: 'aji', computeSource: 'local', model: 'AJbanana3', batch: 3, status: 'done' }, { free: true, count: 3, table: 'billing', usd: 0 }],
    ['local tools are free', { kind: 'glow', status: 'done' }, { free: true, status: 'free' }],
    ['Midjourney is the user\'s own subscription', { kind: 'midjourney', provider: 'Midjourney', status: 'done', batch: 4 }, { free: true, table: 'midjourney', count: 4 }],
    ['a live run shows as live', { provider: 'aji', model: 'AJbanana3', status: 'running', batch: 2 }, { status: 'live', usd: 0, count: 2 }],
    ['an unknown model is for the bill to say', { provider: 'aji', model: 'nobody-knows', status: 'done', batch: 2 }, { table: 'aji', pendingBilling: true, count: 2 }],
    ['momo without its catalogue is for the bill to say', { provider: 'momo', model: 'm1', status: 'done', batch: 1 }, { table: 'momo', pendingBilling: true }],
    ['custom providers are billed by their own bill', { provider: 'custom', model: 'x', status: 'done' }, { table: 'billing', pendingBilling: true }],
  ];
  for (const [what, meta, want] of rows) {
    const got = R.taskCost(meta);
    for (const [k, v] of Object.entries(want)) {
      if (typeof v === 'number') assert.ok(Math.abs(got[k] - v) < 1e-9, `${what}: ${k} ${got[k]} ≠ ${v}`);
      else assert.equal(got[k], v, `${what}: ${k}`);
    }
  }
  assert.ok(Math.abs(R.taskCost(rows[0][1]).usd - 0.64) < 1e-9, 'AJI 4 × 0.16');
  assert.equal(R.pointsToUsd(6000), 0.6);
});

test('a recorded price stays; a pending AJI record gains its price once a resolver knows it; resolvers decide alone', () => {
  const recorded = { provider: 'aji', model: 'AJbanana3', batch: 1, status: 'done', cost: { usd: 0.5, unit: 0.5, count: 1, table: 'aji' } };
  assert.equal(R.taskCost(recorded).usd, 0.5);
  assert.equal(R.taskCost(recorded).status, 'recorded');
  assert.equal(R.taskCost({ status: 'done', cost: 0.25 }).usd, 0.25);

  const pending = { provider: 'aji', model: 'new-model', size: '2K', batch: 2, status: 'done', cost: { usd: 0, pendingBilling: true, table: 'aji' } };
  assert.equal(R.taskCost(pending).pendingBilling, true);
  R.setPriceResolver('aji', (model, size) => (model === 'new-model' ? { price: 0.2, model, name: '新' } : null));
  const priced = R.taskCost(pending);
  assert.deepEqual([priced.pendingBilling, priced.count, Math.round(priced.usd * 100) / 100], [false, 2, 0.4]);
  // With a resolver installed the built-in table is never asked.
  assert.equal(R.taskCost({ provider: 'aji', model: 'AJbanana3', batch: 1, status: 'done' }).pendingBilling, true);
  assert.deepEqual(R.priceOf('aji', 'new-model', '2K'), { price: 0.2, size: '2K', name: '新', model: 'new-model' });

  R.setPriceResolver('momo', () => { throw new Error('目录坏了'); });
  assert.equal(R.priceOf('momo', 'm', '1K'), null, 'a throwing resolver counts as no price');
  R.setPriceResolver('momo', () => ({ price: 'cheap' }));
  assert.equal(R.priceOf('momo', 'm', '1K'), null, 'a price that is not a number counts as none');
  R.setPriceResolver('momo', () => ({ price: 1.5, model: 'm', name: 'M' }));
  // MOMO bills successes only.
  assert.equal(R.taskCost({ provider: 'momo', model: 'm', batch: 3, status: 'done', shots: [{ done: true }, { error: 'x' }, { done: true }] }).usd, 3);
  // A snapshot that waited for the MOMO catalogue is worked out afresh.
  assert.equal(R.taskCost({ provider: 'momo', model: 'm', batch: 1, status: 'done', shots: [{ done: true }], cost: { usd: 0, pendingBilling: true, table: 'billing' } }).usd, 1.5);
  assert.deepEqual(R.priceOf('grs', 'nano-banana-pro-vip', '4K'), { price: 3, size: '4K', name: 'nano-banana-pro-vip' });
  assert.equal(R.priceOf('grs', 'nano-banana-2', undefined).size, '1K');
});

test('amounts read with the yuan sign; totals leave pending, live and free rows out of the sum', () => {
  const rows = [[0.00004, '¥0.000'], [12.34, '¥12.3'], [1, '¥1.00'], [0, '¥0'], [-2, '¥0'], ['abc', '¥0'], [0.5, '¥0.500']];
  for (const [n, text] of rows) assert.equal(R.formatUsd(n), text, String(n));
  assert.equal(R.formatAmount({ free: true }), '本机');
  assert.equal(R.formatAmount({ status: 'live' }), '生成中');
  assert.equal(R.formatAmount({ pendingBilling: true }), '以账单为准');
  const sum = R.summarizeCosts([
    { project: 'p', runId: 'r1', meta: { provider: 'aji', model: 'AJbanana3', size: '1K', batch: 2, status: 'done' } },
    { provider: 'other', connectionSlot: 'grs', model: 'nano-banana-2', size: '2K', batch: 1, status: 'done', shots: [{ done: true }] },
    { provider: 'custom', status: 'done' },
    { provider: 'aji', status: 'running' },
    { kind: 'glow', status: 'done' },
    null,
  ]);
  assert.ok(Math.abs(sum.usd - 0.5) < 1e-9);
  assert.deepEqual([sum.pending, sum.live, sum.free, sum.text], [2, 1, 1, '¥0.500']);
});

test('date words on fixed clocks: weeks start Monday, last month in January is December', () => {
  const jan15 = local(2026, 0, 15, 10, 0);
  const sunday = local(2026, 2, 8, 12, 0); // a Sunday
  const rows = [
    ['上月', jan15, [local(2025, 11, 1), local(2026, 0, 1)]],
    ['上个月', jan15, [local(2025, 11, 1), local(2026, 0, 1)]],
    ['本周', sunday, [local(2026, 2, 2), local(2026, 2, 9)]],
    ['上周', sunday, [local(2026, 1, 23), local(2026, 2, 2)]],
    ['今天', jan15, [local(2026, 0, 15), local(2026, 0, 16)]],
    ['昨日', jan15, [local(2026, 0, 14), local(2026, 0, 15)]],
    ['前天', jan15, [local(2026, 0, 13), local(2026, 0, 14)]],
    ['这个月', jan15, [local(2026, 0, 1), local(2026, 1, 1)]],
    ['9月', jan15, [local(2026, 8, 1), local(2026, 9, 1)]],
    ['09-28', jan15, [local(2026, 8, 28), local(2026, 8, 29)]],
    ['9月28号', jan15, [local(2026, 8, 28), local(2026, 8, 29)]],
    ['2025/2/3', jan15, [local(2025, 1, 3), local(2025, 1, 4)]],
    ['2025年2月3日', jan15, [local(2025, 1, 3), local(2025, 1, 4)]],
    ['20240229', jan15, [local(2024, 1, 29), local(2024, 2, 1)]],
    ['2025.11', jan15, [local(2025, 10, 1), local(2025, 11, 1)]],
    ['3号', jan15, [local(2026, 0, 3), local(2026, 0, 4)]],
    ['2026年2月30日', jan15, null],
    ['13月', jan15, null],
    ['20250230', jan15, null],
    ['修脸', jan15, null],
  ];
  for (const [word, now, want] of rows) assert.deepEqual(R.parseDateToken(word, now), want, word);
  assert.equal(R.dayLabel(local(2026, 0, 14, 23, 59), jan15), '昨天');
  assert.equal(R.dayLabel(local(2025, 11, 31, 8, 0), jan15), '12-31');
  assert.equal(R.whenLabel(local(2026, 0, 15, 9, 5), jan15), '今天 09:05');
  // A run id carries the start time when nothing else does.
  assert.equal(R.startedAt({ runId: '20260115-090500-7' }), local(2026, 0, 15, 9, 5, 0));
  assert.equal(R.startedAt({ runId: 'x' }), 0);
});

test('search keeps every date range, ranks label hits before prompt hits, and groups cut to their matches', () => {
  const now = local(2026, 0, 15, 18, 0);
  const row = (runId, t, meta) => ({ project: 'ns__portrait.psd', runId, meta: Object.assign({ kind: 'generation', startedAt: t, completedAt: t }, meta) });
  const rows = [
    row('a', local(2026, 0, 15, 9), { label: '修脸精修', prompt: 'x' }),
    row('b', local(2026, 0, 15, 10), { label: '换背景', prompt: '顺便修脸' }),
    row('c', local(2026, 0, 14, 10), { label: '修脸', prompt: '' }),
    row('d', local(2026, 0, 15, 11), { label: '换衣服', prompt: '' }),
    { project: 'ns__x', runId: 'e', meta: { kind: 'link-check', label: '修脸' } },
  ];
  assert.deepEqual(R.searchRows(rows, '今天 修脸', now).map((r) => r.runId), ['a', 'b']);
  assert.deepEqual(R.searchRows(rows, '修脸', now).map((r) => r.runId), ['a', 'c', 'b']);
  assert.equal(R.matchRow(rows[0], R.buildMatcher('portrait', now)), 1, 'the document name ranks first');
  assert.equal(R.searchRows(rows, '', now).length, 4, 'an empty search keeps every cached row');
  const groups = R.groupRows(rows);
  assert.equal(groups.length, 1);
  assert.deepEqual(groups[0].rows.map((r) => r.runId), ['d', 'b', 'a', 'c']);
  assert.deepEqual([groups[0].label, groups[0].docName, groups[0].count], ['portrait', 'portrait', 4]);
  const cut = R.searchGroups(groups, '修脸 今天', now);
  assert.deepEqual(cut[0].rows.map((r) => r.runId), ['b', 'a']);
  assert.equal(cut[0].count, 2);
  assert.equal(R.searchGroups(groups, '', now), groups);
});

test('names read without namespace, extension and trailing underscores; checkpoints need a project and a time', () => {
  const rows = [
    ['a-anonymous~d-local-device~p-default__portrait_01____.jpg', 'portrait_01'],
    ['plainname', 'plainname'],
    ['', '未命名项目'],
    ['ns______', 'ns______'],
    ['ns__海报.PSD', '海报'],
  ];
  for (const [folder, label] of rows) assert.equal(R.projectLabel(folder), label, folder);
  assert.equal(R.projectDocName({ sourceDocName: ' 海报.final.psd ' }, 'x'), '海报.final');
  assert.equal(R.projectDocName({ captureSnapshot: { docName: 'a.psb' } }, 'x'), 'a');
  assert.equal(R.taskLabel({ label: '自定义提示词', prompt: '一二三四五六七八九十一二三四五六七八九' }), '一二三四五六七八九十一二三四五六七八…');
  assert.equal(R.taskLabel({ label: '自定义提示词' }), '自定义提示词');
  assert.equal(R.taskLabel({}), '未命名任务');
  const cps = R.normalizeCheckpoints([
    { cacheRef: 'cache:ns__a/20260101-000000-1/canvas.png', createdAt: '2026-09-30T05:58:26.221Z' },
    { cacheRef: 'cache:ns__a/r/canvas.png', createdAt: 'not a time' },
    { project: 'ns__b', time: 5 },
    { cacheRef: 'elsewhere', time: 9 },
  ]);
  assert.deepEqual(cps.map((c) => [c.project, c.time]), [['ns__a', Date.parse('2026-09-30T05:58:26.221Z')], ['ns__b', 5]]);
  assert.equal(R.checkpointsForProject(cps.map((c) => c.raw), 'ns__b').length, 1);
  assert.deepEqual(R.shotCounts(null), { ok: 0, fail: 0, sent: 0, total: 1 });
  assert.equal(R.isCachedKind('link-check'), false);
});
