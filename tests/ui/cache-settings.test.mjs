// The cache settings panel: sizes and run days, what each action sends and when it sends
// nothing, and the words every outcome of a move shows.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);

const plain = (v) => JSON.parse(JSON.stringify(v));

// A cache bridge that records every call and answers from `answers` (a value or a function).
function bridge(answers = {}) {
  const calls = [];
  const cache = {};
  const defaults = {
    root: '/data/cache',
    listDeleted: { ok: true, items: [] },
    usageReport: { ok: true, total: { bytes: 0, runs: 0 }, byDate: [] },
    list: { ok: true, runs: [] },
    deleteRun: { ok: true },
    restoreDeleted: { ok: true },
    purgeDeleted: { ok: true, freedBytes: 10 },
    chooseRoot: { ok: true },
    openFolder: { ok: true },
  };
  for (const name of Object.keys(Object.assign({}, defaults, answers))) {
    if (answers[name] === null) continue;
    cache[name] = async (...args) => {
      calls.push([name, ...plain(args)]);
      const a = name in answers ? answers[name] : defaults[name];
      if (a instanceof Error) throw a;
      return typeof a === 'function' ? a(...args) : plain(a);
    };
  }
  return { cache, calls, sent: (name) => calls.filter((c) => c[0] === name) };
}

function page() {
  const p = makePage({ scripts: ['records/cache-settings.js'] });
  return { ...p, S: p.window.K4CacheSettings, document: p.window.document };
}

async function settle() { for (let i = 0; i < 10; i++) await tick(); }

test('sizes read as a person would say them', () => {
  const { S } = page();
  const cases = [[0, '0 B'], [1023, '1023 B'], [1536, '2 KB'], [1048576, '1.0 MB'], [1073741824, '1.00 GB'], [-1, '—'], [NaN, '—'], ['12', '—'], [null, '—']];
  for (const [v, want] of cases) assert.equal(S.humanBytes(v), want, String(v));
});

test('a run belongs to the day of its id, else of its metadata, in UTC', () => {
  const { S } = page();
  assert.equal(S.runDay('20260105-101500-t1', { completedAt: Date.UTC(2027, 0, 1) }), '2026-01-05');
  assert.equal(S.runDay('run-x', { completedAt: 0, createdAt: String(Date.UTC(2026, 2, 3, 23, 30)) }), '2026-03-03');
  assert.equal(S.runDay('run-x', { completedAt: 'soon' }), '未知日期');
  assert.equal(S.runDay('checkpoint-1', null), '未知日期');
});

test('every dangerous action asks first, and a declined question sends nothing', async () => {
  const { S } = page();
  const b = bridge();
  const asked = [];
  const m = S.create({ cache: b.cache, getNamespaceId: () => 'ns1', confirm: (q) => { asked.push(q); return Promise.resolve(false); } });
  assert.deepEqual(plain(await m.chooseRoot()), { ok: false, cancelled: true });
  assert.deepEqual(plain(await m.restore({ recoveryId: 'r1' })), { ok: false, cancelled: true });
  assert.deepEqual(plain(await m.purge({ recoveryId: 'r1' })), { ok: false, cancelled: true });
  assert.deepEqual(asked, ['更改缓存位置前会完整复制并校验现有缓存，旧目录会保留。继续吗？', '恢复这条缓存记录？同名文件冲突时会停止恢复。', '彻底清理后无法恢复，且只会删除这条缓存。继续吗？']);
  assert.deepEqual(b.calls, []);
  assert.deepEqual(plain(await m.restore({})), { ok: false, error: 'CACHE_RECOVERY_INVALID' });
  const busy = S.create({ cache: b.cache, canMigrate: () => false, confirm: () => { throw new Error('must not ask'); } });
  assert.deepEqual(plain(await busy.chooseRoot()), { ok: false, error: 'CACHE_BUSY' });
  assert.deepEqual(b.calls, []);
  assert.throws(() => S.create({}), /CACHE_SETTINGS_UNAVAILABLE/);
});

test('a confirmed restore and purge send the id with the current namespace and announce the change', async () => {
  const { S } = page();
  const b = bridge();
  const changed = [];
  const m = S.create({ cache: b.cache, getNamespaceId: () => 'ns1', confirm: async () => true, afterChanged: (d) => changed.push(plain(d)) });
  await m.restore({ recoveryId: 'r1', namespaceId: 'forged' });
  await m.purge({ recoveryId: 'r2' });
  assert.deepEqual(b.calls, [['restoreDeleted', { recoveryId: 'r1', namespaceId: 'ns1' }], ['purgeDeleted', { recoveryId: 'r2', namespaceId: 'ns1' }]]);
  assert.equal(changed.length, 2);
});

test('deleting a day takes only this account\'s runs of that day, one at a time, and counts failures', async () => {
  const { S } = page();
  const b = bridge({
    list: { ok: true, runs: [
      { project: 'ns1__A', runId: '20260105-1', meta: {} },
      { project: 'ns1__B', runId: 'x', meta: { createdAt: Date.UTC(2026, 0, 5, 12) } },
      { project: 'ns2__A', runId: '20260105-2', meta: {} },
      { project: 'ns1__A', runId: '20260106-1', meta: {} },
    ] },
    deleteRun: (r) => (r.runId === 'x' ? { ok: false, error: 'locked' } : { ok: true }),
  });
  const changed = [];
  const m = S.create({ cache: b.cache, getNamespaceId: () => 'ns1', afterChanged: (d) => changed.push(plain(d)) });
  const rows = await m.runsOnDate('2026-01-05');
  assert.deepEqual(plain(rows), [{ project: 'ns1__A', runId: '20260105-1' }, { project: 'ns1__B', runId: 'x' }]);
  assert.deepEqual(plain(await m.removeRuns(rows)), { ok: false, removed: 1, failed: 1 });
  assert.deepEqual(b.sent('deleteRun').map((c) => c[1]), [{ namespaceId: 'ns1', project: 'ns1__A', runId: '20260105-1' }, { namespaceId: 'ns1', project: 'ns1__B', runId: 'x' }]);
  assert.deepEqual(changed, [{ removed: 1 }]);
  const none = S.create({ cache: bridge({ deleteRun: new Error('gone') }).cache, afterChanged: () => changed.push('no') });
  assert.deepEqual(plain(await none.removeRuns([{ project: 'p', runId: 'r' }])), { ok: false, removed: 0, failed: 1 });
  assert.equal(changed.length, 1, 'nothing removed announces nothing');
});

test('usage never throws and says when the bridge lacks it', async () => {
  const { S } = page();
  assert.deepEqual(plain(await S.create({ cache: bridge({ usageReport: null }).cache }).usage()), { ok: false, error: 'CACHE_USAGE_UNAVAILABLE' });
  assert.deepEqual(plain(await S.create({ cache: bridge({ usageReport: new Error('坏了') }).cache }).usage()), { ok: false, error: '坏了' });
});

test('each outcome of a move reads in plain words', () => {
  const { S } = page();
  const cases = [
    [{ ok: true, freshStart: true, skippedReason: 'CACHE_LINK_DENIED', previousRoot: '/old' }, '缓存位置已换到新文件夹。旧位置读不了（那条路径上有快捷链接 / 目录联接），所以以前的记录没有搬过来，还原样留在旧位置：/old'],
    [{ ok: true, freshStart: true, skippedReason: 'EIO', previousRoot: '/old' }, '缓存位置已换到新文件夹。旧位置读不了（EIO），所以以前的记录没有搬过来，还原样留在旧位置：/old'],
    [{ ok: true }, '缓存位置已更新（旧位置那份还留着，确认新位置没问题后可以自己删掉）'],
    [{ ok: false, cancelled: true }, '没换位置'],
    [{ ok: false, error: 'CACHE_PICK_CANCELLED' }, '没换位置'],
    [{ ok: false, error: '目标目录不是空目录' }, '选的文件夹里已经有一个 LumivanderK4Cache（多半是以前用过的旧缓存）。换个文件夹，或者先把那个 LumivanderK4Cache 改名或移走再选'],
    [{ ok: false, error: '缓存目录不能互相包含' }, '新位置不能选在现在的缓存文件夹里面（或者反过来），换一个文件夹'],
    [{ ok: false, error: 'CACHE_MIGRATING' }, '上一次换位置还没做完，等它结束再试'],
    [{ ok: false, error: 'CACHE_BUSY' }, '现在有任务在读写缓存，等它们做完再换位置'],
    [{ ok: false, error: 'CACHE_LINK_DENIED' }, '选的这个文件夹用不了：它的路径上有一层是快捷链接 / 目录联接（比如用 mklink 指到别的盘的文件夹），软件为了安全不往这种路径里写。直接选那个真正的文件夹（比如 D 盘上的实际位置）'],
    [{ ok: false, error: 'CACHE_SOURCE_CHANGED' }, '换位置没成功：CACHE_SOURCE_CHANGED'],
    [{ ok: false }, '换位置没成功：原因不明'],
  ];
  for (const [reply, want] of cases) assert.equal(S.moveStatus(reply), want, JSON.stringify(reply));
});

test('the mounted panel shows the root, the days and the bin, and a declined day deletion deletes nothing', async () => {
  const { S, document } = page();
  const b = bridge({
    usageReport: { ok: true, total: { bytes: 1536, runs: 2 }, byDate: [{ date: '2026-01-05', bytes: 1048576, runs: 2 }] },
    listDeleted: { ok: true, items: [{ recoveryId: 'r1', project: 'ns1__A', runId: 'run1', kind: 'output', outputIndex: 2 }] },
    list: { ok: true, runs: [{ project: 'ns1__A', runId: '20260105-1', meta: {} }] },
  });
  const asked = [];
  const box = document.body.appendChild(document.createElement('div'));
  box.textContent = 'old content';
  const h = S.mount(box, { cache: b.cache, getNamespaceId: () => 'ns1', confirm: async (q) => { asked.push(q); return false; } });
  await h.ready;
  assert.equal(box.querySelector('.cache-settings-title').textContent, '缓存与回收站');
  assert.equal(box.querySelector('[data-cache-root]').textContent, '/data/cache');
  assert.equal(box.querySelector('.cache-settings-total').textContent, '一共 2 KB · 2 次生成');
  assert.equal(box.querySelector('.cache-settings-day-text').textContent, '2026-01-05 · 2 张 · 1.0 MB');
  assert.equal(box.querySelector('.cache-settings-item-text').textContent, 'ns1__A / run1 / 第3张');
  box.querySelector('[data-cache-delete-day]').click();
  await settle();
  assert.deepEqual(asked, ['要删掉 2026-01-05 这天的 1 条缓存吗？\n删掉之后可以在下面的「可恢复记录」里找回来。']);
  assert.equal(box.querySelector('.cache-settings-status').textContent, '已取消，什么都没删');
  assert.deepEqual(b.sent('deleteRun'), []);
  box.querySelector('[data-cache-action="purge"]').click();
  await settle();
  assert.deepEqual(b.sent('purgeDeleted'), []);
  h.dispose();
  assert.throws(() => S.mount(null, { cache: b.cache }), /CACHE_SETTINGS_CONTAINER_REQUIRED/);
});

test('an empty cache and an unreadable report have their own words', async () => {
  const { S, document } = page();
  const box = document.body.appendChild(document.createElement('div'));
  await S.mount(box, { cache: bridge().cache }).ready;
  assert.match(box.querySelector('.cache-settings-days').textContent, /还没有生成缓存/);
  assert.equal(box.querySelector('.cache-settings-items').textContent, '回收站为空');
  const other = document.body.appendChild(document.createElement('div'));
  await S.mount(other, { cache: bridge({ usageReport: { ok: false, error: 'x' }, openFolder: null }).cache }).ready;
  assert.equal(other.querySelector('.cache-settings-total').textContent, '这台机器上还读不到占用统计');
  other.querySelector('.cache-settings-open').click();
  await settle();
  assert.equal(other.querySelector('.cache-settings-status').textContent, '这个环境打不开文件夹');
});
