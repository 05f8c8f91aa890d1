// The Midjourney runner against a scripted page and image server on a virtual clock: what it
// keeps from the page's replies, how it recognises the new job, its waits, back-off and failures.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);

const ID = (n) => String(n).padStart(8, '0') + '-aaaa-4bbb-8ccc-' + String(n).padStart(12, 'd');

// A page whose timers run on a virtual clock: `drive` advances it timer by timer until the
// promise settles, so a 30-minute wait takes no real time and every sleep is recorded.
function runtimePage({ page, fetch } = {}) {
  const clock = { now: 1_800_000_000_000, timers: [], sleeps: [], seq: 0 };
  const evals = [];
  const p = makePage({
    before(w) {
      w.setTimeout = (fn, ms) => { clock.timers.push({ at: clock.now + (Number(ms) || 0), fn, seq: clock.seq++ }); clock.sleeps.push(Number(ms) || 0); return clock.seq; };
      w.Date.now = () => clock.now;
      w.fetch = fetch || (async () => { throw new Error('no image server'); });
      if (page) {
        w.uiwin = { browser: {
          openWindow: async (a) => { evals.push({ open: a }); page.open = true; return { ok: true }; },
          windowState: async () => ({ open: !!page.open, visible: !!page.visible, url: page.open ? page.url || 'https://www.midjourney.com/imagine' : '' }),
          showWindow: async () => { page.visible = true; return { ok: true }; },
          hideWindow: async () => { page.visible = false; return { ok: true }; },
          evalWindow: async (script) => {
            evals.push({ script });
            const fn = ['pageProbe', 'pageType', 'pageSubmit', 'pageGo'].find((n) => script.includes('function ' + n + '('));
            const end = script.indexOf(')});}catch');
            const arg = JSON.parse(script.slice(script.lastIndexOf('})(', end) + 3, end));
            try { return { result: JSON.stringify(JSON.stringify({ ok: true, value: page[fn](arg) })) }; } catch (e) { return { result: JSON.stringify({ ok: false, error: e.message }) }; }
          },
        } };
      }
    },
    scripts: ['browser/midjourney-runtime.js'],
  });
  async function drive(promise) {
    let settled = false;
    const out = promise.then((value) => { settled = true; return { value }; }, (error) => { settled = true; return { error }; });
    for (let guard = 0; !settled && guard < 100000; guard++) {
      await new Promise((r) => setImmediate(r));
      if (settled || !clock.timers.length) continue;
      clock.timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
      const t = clock.timers.shift();
      clock.now = Math.max(clock.now, t.at);
      t.fn();
    }
    return out;
  }
  return { w: p.window, R: p.window.K4MJRuntime, clock, evals, drive };
}

// A Midjourney page in miniature: a job list (newest first), a box whose state an Enter turns
// into a new job, and switches for the ways the real page misbehaves.
function fakePage(o = {}) {
  const page = {
    open: true, visible: false, path: '/imagine', box: '', jobs: (o.jobs || []).slice(), enters: 0, probes: 0, typed: [],
    pageProbe() {
      page.probes += 1;
      const jobs = typeof o.jobsAt === 'function' ? o.jobsAt(page) : page.jobs;
      return { url: 'https://www.midjourney.com' + page.path, path: page.path, title: 'Midjourney', hasInput: o.noBox !== true, value: page.box, ids: jobs.map((j) => j.id), jobs, challenge: !!o.challenge, signedOut: !!o.signedOut };
    },
    pageType(text) { page.typed.push(text); page.box = o.truncate ? text.slice(0, 20) : text; return { ok: true, value: page.box }; },
    pageSubmit() {
      page.enters += 1;
      if (o.ignoreEnter) return { sent: true, handled: false };
      const text = o.stranger ? 'a completely different picture' : page.box.replace(/\s--\S+(\s+\S+)?/g, '');
      page.jobs.unshift({ id: o.newId || ID(99), text });
      page.box = '';
      return { sent: true, handled: true };
    },
    pageGo(path) { page.path = path; return true; },
  };
  return page;
}

test('prompt fingerprint: parameters, addresses and punctuation do not count', () => {
  const { R } = runtimePage();
  const cases = [
    ['A red fox --ar 3:2 --s 150', 'aredfox'],
    ['A red fox—in snow! --AR 3:2', 'aredfoxinsnow'],
    ['https://s.example/ref.png a red fox', 'aredfox'],
    ['a red fox, ftp://x.y/z  at dawn --raw', 'aredfoxatdawn'],
    ['狐狸 in the snow -- not a parameter', '狐狸inthesnownotaparameter'],
    ['!!! ... ---', ''],
    ['x'.repeat(50), 'x'.repeat(32)],
  ];
  for (const [text, key] of cases) assert.equal(R._promptKey(text), key, text);
});

test('page replies: unwrapped at most twice, anything but an object is no reply', () => {
  const { R } = runtimePage();
  const obj = { ok: true, value: 1 };
  assert.deepEqual({ ...R._unwrap(obj) }, obj);
  assert.deepEqual({ ...R._unwrap(JSON.stringify(obj)) }, obj);
  assert.deepEqual({ ...R._unwrap(JSON.stringify(JSON.stringify(obj))) }, obj);
  for (const bad of [JSON.stringify(JSON.stringify(JSON.stringify(obj))), '{not json', 42, null, undefined, '"text"', '[1,2]']) {
    assert.throws(() => R._unwrap(bad), (e) => e.code === 'MJ_PAGE_NO_REPLY' && e.message === 'Midjourney 网页没有回应，可能还在加载', String(bad));
  }
});

test('what the page claims is a job id only counts in the full lower-cased form, so it never reaches an address otherwise', async () => {
  const page = fakePage({ newId: ID(7).toUpperCase() });
  const enter = page.pageSubmit;
  page.pageSubmit = () => { const r = enter(); page.jobs.unshift({ id: '../../x', text: 'A red fox' }, { id: 'not-a-job', text: 'A red fox' }); return r; };
  const urls = [];
  const { R, drive } = runtimePage({ page, fetch: async (url, init) => { urls.push([init.method, url, init.credentials, init.cache]); return new Response(null, { status: 404 }); } });
  const got = await drive(R.submit('A red fox --ar 3:2'));
  assert.equal(got.value.jobId, ID(7));
  const bad = await drive(R.gridState('../../x'));
  assert.equal(bad.error.code, 'MJ_DOWNLOAD_FAILED');
  await drive(R.gridState(ID(7).toUpperCase()));
  assert.equal(urls.length, 1);
  assert.match(urls[0][1], new RegExp('^https://cdn\\.midjourney\\.com/' + ID(7) + '/grid_0\\.png\\?t=\\d+$'));
  assert.deepEqual(urls[0].slice(0, 1).concat(urls[0].slice(2)), ['HEAD', 'omit', 'no-store']);
});

test('submission: the job list settles first, Enter once, the new job matched by its prompt', async () => {
  // Old jobs appear a moment after load; taken as the "before" list too early they would look new.
  const old = [{ id: ID(1), text: 'a red fox' }, { id: ID(2), text: 'a blue bird' }];
  const page = fakePage({ jobsAt: (pg) => (pg.probes < 3 ? [] : pg.jobs), jobs: old });
  const stages = [];
  const { R, drive } = runtimePage({ page });
  const got = await drive(R.submit('  a red fox --ar 3:2 --s 150 ', { onStage: (s) => stages.push(s) }));
  assert.deepEqual({ ...got.value }, { jobId: ID(99), prompt: 'a red fox --ar 3:2 --s 150' });
  assert.equal(page.enters, 1);
  assert.deepEqual(page.typed, ['a red fox --ar 3:2 --s 150']);
  assert.deepEqual(stages, ['submitted']);
});

// A job list that comes seconds after the prompt box (a slow connection): an empty list on three
// probes is no sign that the page has loaded, so the old jobs it then draws are not new ones, and
// an old job of the same prompt is never taken for this run's, which the page draws 3 s after
// the Enter.
test('submission: a job list that loads late is no new job, whatever it holds', async () => {
  const old = [{ id: ID(1), text: 'a red fox' }, { id: ID(2), text: 'a blue bird' }];
  const cases = [
    ['an old job of the same prompt', 'a red fox --ar 3:2', {}, (got) => assert.equal(got.value && got.value.jobId, ID(99), got.error && got.error.message)],
    ['old jobs of other prompts', 'a lantern', { stranger: true, newId: ID(42) }, (got) => {
      assert.equal(got.error && got.error.code, 'MJ_JOB_NOT_FOUND');
      assert.ok(got.error.message.endsWith('没敢拿：00000042「a completely different picture」）没有自动重发，免得重复扣额度'), got.error.message);
    }],
  ];
  for (const [name, prompt, o, check] of cases) {
    for (const after of [2100, 5600, 11200]) {
      let entered = Infinity;
      const drawn = (j) => old.includes(j) || clock.now - entered >= 3000;
      const page = fakePage({ ...o, jobs: old, jobsAt: (pg) => (clock.now - loaded < after ? [] : pg.jobs.filter(drawn)) });
      const enter = page.pageSubmit;
      page.pageSubmit = () => { entered = clock.now; return enter(); };
      const { R, drive, clock } = runtimePage({ page });
      const loaded = clock.now;
      const got = await drive(R.submit(prompt));
      await check(got);
      assert.equal(page.enters, 1, `${name}, list after ${after} ms: enters`);
    }
  }
  // A page with no jobs at all is taken as it is once the list has had its time.
  const page = fakePage({ jobs: [] });
  const { R, drive, clock } = runtimePage({ page });
  const t0 = clock.now;
  const got = (await drive(R.stableSnapshot(null))).value;
  assert.deepEqual([...got.ids], []);
  assert.ok(clock.now - t0 >= 12000 && clock.now - t0 < 12000 + 700, String(clock.now - t0));
});

test('submission failures: each with its code and no second Enter', async () => {
  const cases = [
    ['', {}, 'MJ_EMPTY_PROMPT', '先写提示词', 0],
    ['a long prompt that will not fit', { truncate: true }, 'MJ_TYPE_MISMATCH', '提示词没有完整写进 Midjourney 的输入框（写进去的是：a long prompt that w）', 0],
    ['a red fox', { ignoreEnter: true }, 'MJ_SUBMIT_IGNORED', 'Midjourney 网页没有接这次回车（可能改版了，或者页面卡住）。去 MJ 窗口里看看', 1],
    ['a red fox', { noBox: true }, 'MJ_PAGE_NOT_READY', /^Midjourney 网页 30 秒还没打开/, 0],
    ['a red fox', { signedOut: true, noBox: true }, 'MJ_SIGNED_OUT', '还没登录 Midjourney。已经把窗口叫出来了，在里面登录一次，以后就记住了', 0],
    ['a red fox', { challenge: true }, 'MJ_CHALLENGE', 'Midjourney 要你确认一下是真人。已经把窗口叫出来了，点完再回来点生成', 0],
    ['a red fox', { stranger: true, newId: ID(42) }, 'MJ_JOB_NOT_FOUND',
      '已经发了生成，但 90 秒内没在 Midjourney 页面上看到这条提示词的新任务。可能额度用完 / 提示词被拦了 —— 点「显示 MJ 窗口」看看。（页面上新出现的单提示词对不上，没敢拿：00000042「a completely different picture」）没有自动重发，免得重复扣额度', 1],
  ];
  for (const [prompt, o, code, message, enters] of cases) {
    const page = fakePage(o);
    const { R, drive } = runtimePage({ page });
    const { error } = await drive(R.submit(prompt));
    assert.equal(error && error.code, code, code);
    if (message instanceof RegExp) assert.match(error.message, message); else assert.equal(error.message, message);
    assert.equal(page.enters, enters, code + ' enters');
    if (code === 'MJ_SIGNED_OUT' || code === 'MJ_CHALLENGE') { assert.equal(page.visible, true, code + ' shows the window'); assert.ok(error.page); }
  }
});

test('window: opened hidden at its size when closed, readiness read from the probe', async () => {
  const page = fakePage();
  page.open = false;
  const { R, drive, evals } = runtimePage({ page });
  assert.deepEqual({ ...(await drive(R.status())).value }, { open: false, visible: false, ready: false, signedOut: false, challenge: false, url: '' });
  page.path = '/explore';
  const got = await drive(R.ensurePage());
  assert.deepEqual({ ...evals[0].open }, { url: 'https://www.midjourney.com/imagine', hidden: true, width: 1280, height: 860 });
  assert.equal(got.value.path, '/imagine');
  const st = (await drive(R.status())).value;
  assert.deepEqual([st.open, st.visible, st.ready], [true, false, true]);
});

test('stable job list: three equal probes in a row, or 12 s at most; failing probes skipped', async () => {
  const seq = [[], [], ['a'], ['a'], 'fail', ['a'], ['b']];
  const page = fakePage();
  let i = 0;
  page.pageProbe = () => { const v = seq[Math.min(i++, seq.length - 1)]; if (v === 'fail') throw new Error('loading'); return { ids: v.map((n) => ID(n === 'a' ? 1 : 2)), jobs: [] }; };
  const { R, drive, clock } = runtimePage({ page });
  const start = clock.now;
  const got = (await drive(R.stableSnapshot(null))).value;
  assert.deepEqual([...got.ids], [ID(1)]);
  assert.equal(clock.now - start, 700 * 6);
  let n = 0;
  page.pageProbe = () => ({ ids: [ID(n++)], jobs: [] });
  const t0 = clock.now;
  await drive(R.stableSnapshot(null));
  assert.ok(clock.now - t0 >= 12000 && clock.now - t0 < 12000 + 700, String(clock.now - t0));
});

// An image server scripted by a list of replies per method; the last repeats.
function server(script) {
  const log = [];
  const fetch = async (url, init) => {
    const list = script[init.method];
    const next = list.length > 1 ? list.shift() : list[0];
    log.push(init.method + ' ' + (typeof next === 'number' ? next : next === 'throw' ? 'throw' : 'img'));
    if (next === 'throw') throw new TypeError('Failed to fetch');
    if (typeof next === 'number') return new Response(null, { status: next });
    return new Response(new Uint8Array([1, 2, 3]), { status: 200, headers: { 'Content-Type': 'image/png' } });
  };
  return { fetch, log };
}
const cut = async () => ({ shots: ['a', 'b', 'c', 'd'], width: 256, height: 256 });

test('waiting: 3 s while pending, 6-9-12-15 s while refused, then one download', async () => {
  const s = server({ HEAD: [404, 403, 403, 403, 403, 403, 404, 'img'], GET: ['img'] });
  const { R, drive, clock } = runtimePage({ fetch: s.fetch });
  R.splitGrid = cut;
  const ticks = [];
  const got = (await drive(R.waitImages(ID(3), { onTick: (sec, blocked) => ticks.push(blocked) }))).value;
  assert.equal(got.width, 256);
  assert.deepEqual(clock.sleeps, [3000, 6000, 9000, 12000, 15000, 15000, 3000]);
  assert.deepEqual(ticks, [0, 1, 2, 3, 4, 5, 0]);
  assert.deepEqual(s.log.slice(-2), ['HEAD img', 'GET img']);
});

test('waiting: five unreachable checks in a row fail, a reply in between starts the count again', async () => {
  const s = server({ HEAD: ['throw', 'throw', 'throw', 'throw', 404, 'throw', 'throw', 'throw', 'throw', 'throw'] });
  const { R, drive } = runtimePage({ fetch: s.fetch });
  const { error } = await drive(R.waitImages(ID(3)));
  assert.equal(error.code, 'MJ_DOWNLOAD_FAILED');
  assert.equal(error.message, '连续 5 次连不上 Midjourney 的图片服务器：Failed to fetch。检查代理节点（有的香港节点会被拒绝），然后点任务卡上的「重新抓图」');
  assert.equal(error.jobId, ID(3));
  assert.equal(s.log.length, 10);
});

test('waiting past the limit: refused means drawn but not fetchable, pending means not drawn; cancel ends it', async () => {
  for (const [status, code, text] of [[403, 'MJ_DOWNLOAD_FAILED', /一直拒绝（403）/], [404, 'MJ_TIMEOUT', new RegExp('任务号 ' + ID(4))]]) {
    const s = server({ HEAD: [status] });
    const { R, drive } = runtimePage({ fetch: s.fetch });
    const { error } = await drive(R.waitImages(ID(4), { timeoutMs: 60000 }));
    assert.equal(error.code, code);
    assert.match(error.message, text);
    assert.equal(error.jobId, ID(4));
  }
  const s = server({ HEAD: [404] });
  const { R, drive } = runtimePage({ fetch: s.fetch });
  let n = 0;
  const { error } = await drive(R.waitImages(ID(4), { isCancelled: () => ++n > 3 }));
  assert.deepEqual([error.code, error.message, error.jobId], ['MJ_CANCELLED', '已停止等待（Midjourney 那边照样会画完，在 MJ 网页里能看到）', ID(4)]);
});

test('download: retries on the fixed waits, an empty body is a miss, twelve misses fail', async () => {
  const ok = server({ GET: [403, 403, 0 === 1 ? 0 : 500, 'img'] });
  const a = runtimePage({ fetch: ok.fetch });
  a.R.splitGrid = cut;
  const stages = [];
  const got = (await a.drive(a.R.downloadGrid(ID(5), { onStage: (...x) => stages.push(x.join(' ')) }))).value;
  assert.equal(got.shots.length, 4);
  assert.deepEqual(stages, ['downloading', 'download-retry 1 403', 'download-retry 2 403', 'download-retry 3 500']);
  assert.deepEqual(a.clock.sleeps, [2000, 3000, 5000]);

  const never = server({ GET: [403] });
  const b = runtimePage({ fetch: never.fetch });
  const { error } = await b.drive(b.R.downloadGrid(ID(5)));
  assert.equal(never.log.length, 12);
  assert.equal(b.clock.sleeps.reduce((x, y) => x + y, 0), 120000);
  assert.equal(error.message, '画好了，但下载四宫格原图 2 分钟里一直失败（最后一次：403）。Midjourney 的图片服务器这一阵在拒绝，过一会儿点任务卡上的「重新抓图」（不重新画、不扣额度），或者换个节点');

  const odd = server({ GET: ['img'] });
  const c = runtimePage({ fetch: odd.fetch });
  c.R.splitGrid = async () => { throw Object.assign(new Error('四宫格尺寸不是偶数（511×512），没法平分'), { code: 'MJ_GRID_ODD' }); };
  const r = await c.drive(c.R.downloadGrid(ID(5)));
  assert.deepEqual([r.error.code, odd.log.length], ['MJ_GRID_ODD', 1]);
});

test('downloads of several jobs take turns, and a failed one does not hold up the next', async () => {
  let active = 0, most = 0;
  const fetch = async (url) => {
    active += 1; most = Math.max(most, active);
    await new Promise((r) => setImmediate(r));
    active -= 1;
    return url.includes(ID(6)) ? new Response(null, { status: 500 }) : new Response(new Uint8Array([1]), { status: 200, headers: { 'Content-Type': 'image/png' } });
  };
  const { R, drive } = runtimePage({ fetch });
  R.splitGrid = cut;
  const all = Promise.allSettled([R.downloadGrid(ID(6)), R.downloadGrid(ID(7)), R.downloadGrid(ID(8))]);
  const res = (await drive(all)).value;
  assert.deepEqual(res.map((x) => x.status), ['rejected', 'fulfilled', 'fulfilled']);
  assert.equal(most, 1);
});

test('without the window actions of the shell every operation says so', async () => {
  const { R, drive } = runtimePage();
  for (const op of [() => R.status(), () => R.ensurePage(), () => R.submit('x')]) {
    const { error } = await drive(op());
    assert.deepEqual([error.code, error.message], ['MJ_SHELL_UNSUPPORTED', '这个版本的软件外壳不支持 Midjourney 窗口，请更新软件']);
  }
});
