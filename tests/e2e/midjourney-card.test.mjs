// Midjourney runs end to end: the real main page in Chromium on k4-page-host with its link
// bridge and the program's own plug-in, the Midjourney double (tests/doubles/mj_web_double.py) behind
// both of the service's names, and the browser window's actions bound to a second Chromium
// context as the remote window. Both pages' clocks are the test's and the double counts a job's
// age on them (the Enter's page time, the image requests' `t`), so the runner's long waits pass
// quickly while the Midjourney page's job list keeps its pace beside them. The test steps the
// main page's clock only; the Midjourney page's follows it to the runner's time at each window
// action the runner asks for (a probe reads that page at the moment the runner looks, never a
// step before or after it), and before each page load the test makes.
// The bridge port is fixed, so this file runs in a network of its own (scripts/with-test-env).
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import { spawn } from 'node:child_process';
import https from 'node:https';
import path from 'node:path';
import { pageApiScript, repoRoot } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { decode, png, ihdr, chunk, storedZlib, rawLines } from '../ui/lib/png.mjs';
import { patience } from './lib/patience.mjs';

const APP = 'https://www.midjourney.com';
const DOCS = [{ id: 301, name: 'portrait.psd', width: 200, height: 300 }];
let host, browser, mj, plugin, page, mjContext, placedDir, clock, mjClock;
const win = { page: null, visible: false, opens: [], evals: 0 };
// What the runner is waiting on outside its own timers: a window action, an image request.
// The clocks stand still meanwhile, as such a wait takes no page time worth counting.
const busy = { window: 0, images: 0 };
// The main page's clock step under way, if any.
let stepping = null;
// The Midjourney page's time, moved only forward and one move at a time. A move that failed (a
// timer of that page threw) fails the test's next clock step: the runner, whose window action
// it was, would only take it for a page that did not answer.
const mjTime = { now: 0, moving: Promise.resolve(), error: null };
function mjTo(at) {
  const move = mjTime.moving.then(async () => {
    if (!(at > mjTime.now)) return;
    await mjClock.runFor(at - mjTime.now);
    mjTime.now = at;
  });
  mjTime.moving = move.catch((e) => { mjTime.error = mjTime.error || e; });
  return move;
}
// Before the test loads the Midjourney page itself: the load happens at the main page's time.
const mjToNow = async () => mjTo(await page.evaluate(() => Date.now()));

function startMjDouble() {
  const proc = spawn('/usr/bin/python3', [path.join(repoRoot, 'tests', 'doubles', 'mj_web_double.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let buf = '';
    proc.on('exit', (c) => reject(new Error('mj_web_double ended ' + c)));
    proc.stdout.on('data', (d) => {
      buf += d;
      const m = /MJ_DOUBLE (\d+)/.exec(buf);
      if (m) resolve({ proc, port: Number(m[1]), stop: () => { proc.stdin.end(); } });
    });
  });
}
// The double's switches and log, asked straight at its port (its certificate is made on the spot).
function ask(pathname) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: '127.0.0.1', port: mj.port, path: pathname, headers: { Host: 'www.midjourney.com' }, rejectUnauthorized: false }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    });
    req.on('error', reject);
  });
}
const ctl = (q) => ask('/__ctl?' + q);
const mjLog = () => ask('/__log');

// The remote window, as the shell's window actions behave: one page, hidden or shown, scripts
// evaluated with their value answered as JSON text, given up after 25 s.
// `at`: the main page's time when the runner asked, where the Midjourney page is brought first.
// The answer reaches the runner once the main page's clock step under way has ended, so the
// runner's next wait always counts from that step's end: had the answer come while the step still
// ran, its wait would count from the asking time instead, and which of the two happened would be
// the machine's speed.
async function windowAction(action, input, at) {
  busy.window += 1;
  try {
    if (at !== undefined) await mjTo(at);
    const step = stepping;
    const out = await windowActionNow(action, input);
    if (at !== undefined && step) await step.catch(() => {});
    return out;
  } finally { busy.window -= 1; }
}
async function windowActionNow(action, input) {
  const state = async () => (win.page ? { open: true, visible: win.visible, url: win.page.url(), title: await win.page.title().catch(() => '') } : { open: false, visible: false, url: '', title: '' });
  if (action === 'openWindow') {
    win.opens.push(input);
    if (!win.page) win.page = await mjContext.newPage();
    if (!input.hidden) win.visible = true;
    await win.page.goto(input.url, { waitUntil: 'domcontentloaded' }).catch(() => {});
    return state();
  }
  if (action === 'windowState') return state();
  if (action === 'showWindow' || action === 'hideWindow') {
    if (!win.page) return { rejected: '请先打开内置浏览器窗口' };
    win.visible = action === 'showWindow';
    return state();
  }
  if (action === 'evalWindow') {
    win.evals += 1;
    let timer;
    const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('脚本 25 秒没跑完')), 25000); });
    try {
      const value = await Promise.race([win.page.evaluate(input.script), limit]);
      return { result: JSON.stringify(value === undefined ? null : value) };
    } catch (e) { return { result: 'null' }; } finally { clearTimeout(timer); }
  }
  throw new Error('unknown action ' + action);
}

const k4 = fileFixture({ skip }, async () => {
  mj = await k4.double(startMjDouble);
  const rules = `MAP www.midjourney.com 127.0.0.1:${mj.port}, MAP cdn.midjourney.com 127.0.0.1:${mj.port}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`;
  [host, browser] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser({ args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--host-resolver-rules=' + rules] })]);
  mjContext = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 860 } });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  await context.exposeBinding('__mjWindow', (_src, action, input, at) => windowAction(action, input, at));
  page = await context.newPage();
  const image = (r) => new URL(r.url()).host === 'cdn.midjourney.com';
  page.on('request', (r) => { if (image(r)) busy.images += 1; });
  for (const ev of ['requestfinished', 'requestfailed']) page.on(ev, (r) => { if (image(r)) busy.images -= 1; });
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && window.K4Midjourney && window.K4MJRuntime, null, { timeout: patience() })
    .catch(async (e) => { throw new Error(e.message + '\n' + page.k4Console.slice(-15).join('\n') + '\nboot=' + (await page.evaluate(() => document.documentElement.dataset.k4Boot))); });
  await page.evaluate(() => {
    // Counted here as well, since the call may reach the test only after the clock step it was
    // made in has ended.
    window.__mjAsked = 0;
    for (const a of ['openWindow', 'windowState', 'showWindow', 'hideWindow', 'evalWindow']) {
      uiwin.browser[a] = async (x) => {
        window.__mjAsked += 1;
        try { return await window.__mjWindow(a, a === 'evalWindow' ? { script: x } : x || {}, Date.now()); } finally { window.__mjAsked -= 1; }
      };
    }
    window.__reports = [];
    // Every progress step the card hands the task stack, however quickly the next replaces it.
    window.__steps = [];
    const update = window.updateGenerationTask;
    window.updateGenerationTask = (id, p) => {
      const t = taskList.find((x) => x.id === id || x.taskId === id);
      if (t && t.kind === 'midjourney' && p && ('sub' in p || 'pct' in p)) window.__steps.push({ id: t.id, sub: p.sub, pct: p.pct, mjJobId: p.mjJobId || t.mjJobId || '' });
      return update(id, p);
    };
    const report = ERR.report.bind(ERR);
    ERR.report = (code, ctx) => { window.__reports.push({ code, message: ctx && ctx.message }); return report(code, ctx); };
  });
  placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-mj-placed-'));
  k4.defer(() => rmSync(placedDir, { recursive: true, force: true }));
  plugin = k4.uxpPlugin({ docs: DOCS, placedDir });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
  [clock, mjClock] = await Promise.all([k4.installClock(page), k4.installClock(mjContext)]);
  // Both clocks pause at one moment ahead of either: taken from the pages' own clocks once
  // installed (an installation can take over a second on a loaded machine, and a pause in the
  // past is refused).
  const mjPage = mjContext.pages()[0];
  const nows = await Promise.all([page.evaluate(() => Date.now()), mjPage ? mjPage.evaluate(() => Date.now()) : Date.now()]);
  const t0 = Math.max(Date.now(), ...nows) + 2000;
  await Promise.all([clock.pauseAt(t0), mjClock.pauseAt(t0)]);
  mjTime.now = t0;
});

const tasks = () => page.evaluate(() => taskList.filter((t) => t.kind === 'midjourney').map((t) => ({
  id: t.id, status: t.status, sub: t.sub, pct: t.pct, mjJobId: t.mjJobId, error: t.error, errorCode: t.errorCode, cacheProject: t.cacheProject, cacheRunId: t.cacheRunId,
  shots: (t.shots || []).map((s) => s.imgId || ''), mjReturned: t.mjReturned || null,
})));
const DEFAULTS = 'challenge=0&ignore_enter=0&truncate=0&stranger=0&no_job=0&finish_ms=3000&shot_ms=0&forbid_head=0&forbid_get=0&reset=0&odd=0&empty=0';
beforeEach(async () => { if (!skip) await ctl(DEFAULTS); });
const settled = (t) => t && ['done', 'failed', 'cancelled'].includes(t.status);
// The main page's clock `ms` on, once nothing the runner waits on outside its timers is in flight.
async function advance(ms) {
  if (mjTime.error) throw mjTime.error;
  if (!busy.window && !busy.images && !(await page.evaluate(() => window.__mjAsked))) {
    stepping = clock.runFor(ms);
    try { await stepping; } finally { stepping = null; }
  }
  await new Promise((r) => setTimeout(r, 10));
}
// Runs the clocks `step` page ms at a time until `done` (a page function over the newest
// Midjourney task) holds, for at most `ms` wall ms; every distinct (sub, pct) seen is kept.
async function drive(done, { step = 500, seen = [], from } = {}) {
  const end = Date.now() + patience();
  if (from === undefined) from = await page.evaluate(() => window.__steps.length);
  for (;;) {
    const [t] = await tasks();
    const steps = await page.evaluate((k) => window.__steps.slice(k), from);
    seen.length = 0;
    for (const x of steps) if (t && x.id === t.id) seen.push(`${x.sub}|${x.pct}|${x.mjJobId}`);
    if (t && (await done(t))) return t;
    if (Date.now() > end) throw new Error('不曾到达：' + seen.join(' / '));
    await advance(step);
  }
}
const start = (text) => page.evaluate((p) => { window.__run = K4Midjourney.generate(p); }, text);
const taskCount = async () => (await tasks()).length;

test('signed out: the window comes forward with the reason; after logging in there the next run works', { skip }, async () => {
  await ctl('finish_ms=3000&shot_ms=0');
  await start('a quiet harbour at dawn');
  const t = await drive(settled);
  assert.deepEqual([t.status, t.errorCode], ['failed', 'MJ_SIGNED_OUT']);
  assert.equal(t.error, '还没登录 Midjourney。已经把窗口叫出来了，在里面登录一次，以后就记住了');
  assert.equal(win.visible, true);
  assert.deepEqual(win.opens[0], { url: APP + '/imagine', hidden: true, width: 1280, height: 860 });
  await mjToNow();
  await win.page.click('#login');
  await win.page.waitForSelector('textarea');
  await windowAction('hideWindow');
});

test('a run: typed into the box, Enter once, the new job drawn, its grid cut into the four images', { skip }, async () => {
  // The job stays pending long enough for the runner's first look to find it pending on a busy
  // machine too (at 3 s a slow first look found it already finished, with no HEAD while pending).
  await ctl('finish_ms=8000');
  await page.evaluate(() => navigateCard('midjourney', 0, { section: 'prompt' }));
  for (let i = 0; i < 20 && !(await page.$('#midjourneyZone textarea')); i++) await advance(300);
  const before = await mjLog();
  const known = new Set(before.jobs.map((j) => j.id));
  const box = page.locator('#midjourneyZone textarea[aria-label="Midjourney 提示词"]');
  await box.fill('a red fox --ar 3:2 --s 150');
  const from = await page.evaluate(() => window.__steps.length);
  await box.press('Control+Enter');
  const seen = [];
  const t = await drive((x) => settled(x) && x.cacheRunId, { seen, from });
  assert.equal(t.status, 'done', seen.join(' / ') + ' ' + t.errorCode + ' ' + t.error);
  assert.equal(t.sub, '画好了 · 4 张 256×256 原图已存到本机');
  const log = await mjLog();
  const job = log.jobs.find((j) => !known.has(j.id));
  assert.equal(t.mjJobId, job.id, 'an old job was taken');
  const stages = seen.map((s) => s.split('|').slice(0, 2).join('|'));
  for (const want of ['正在把提示词写进 Midjourney…|2', 'Midjourney 正在画…|5', '画好了，正在下载原图…|95']) assert.ok(stages.includes(want), want + ' in ' + stages.join(' / '));
  assert.ok(seen.some((s) => s.startsWith('Midjourney 正在画…|5|' + job.id)));
  assert.equal(win.visible, false);
  assert.equal(log.enters.length - before.enters.length, 1);
  assert.deepEqual(log.prompts.slice(-1), ['a red fox --ar 3:2 --s 150']);
  const mine = log.images.filter((r) => r.path.startsWith('/' + job.id + '/'));
  const heads = mine.filter((r) => r.method === 'HEAD');
  const gets = mine.filter((r) => r.method === 'GET');
  assert.ok(heads.some((r) => r.status === 404), 'no HEAD while pending');
  assert.equal(gets.length, 1);
  assert.equal(new Set(mine.map((r) => r.t)).size, mine.length, 'a `t` repeated');
  assert.ok(mine.every((r) => r.cookie === ''), 'a cookie reached the image server');
  assert.match(t.cacheProject, /(^|__)Midjourney$/);

  // The cells are the double's single images, pixel for pixel.
  const cells = await page.evaluate(async (ids) => Promise.all(ids.map(async (id) => {
    const b = await (await fetch(await IMG.fullUrl(id))).arrayBuffer();
    return btoa(String.fromCharCode(...new Uint8Array(b)));
  })), t.shots);
  for (let n = 0; n < 4; n++) {
    const img = decode(Buffer.from(cells[n], 'base64'));
    assert.deepEqual([img.width, img.height], [256, 256]);
    let bad = 0;
    for (let y = 0; y < 256; y++) for (let x = 0; x < 256; x++) {
      const o = (y * 256 + x) * img.channels;
      const want = [(x * 7 + n * 61) & 255, (y * 5 + n * 97) & 255, ((x ^ y) + n * 43) & 255];
      if (img.pixels[o] !== want[0] || img.pixels[o + 1] !== want[1] || img.pixels[o + 2] !== want[2]) bad += 1;
    }
    assert.equal(bad, 0, 'cell ' + n);
  }
  const face = await page.evaluate(() => { const f = document.querySelector('[data-mj-face]'); return { thumbs: f.querySelectorAll('.k4-mj-thumb[src]').length, text: f.textContent }; });
  assert.equal(face.thumbs, 4);
  assert.match(face.text, /上一条：a red fox --ar 3:2 --s 150/);
  const free = await page.evaluate((id) => { const task = taskList.find((x) => x.id === id); return window.K4RecordsCore && typeof K4RecordsCore.costOf === 'function' ? K4RecordsCore.costOf(task) : null; }, t.id);
  if (free) assert.equal(free.free, true);
});

test('the cut is lossless: alpha and a gamma note kept, the same through the cell workers and on the page, every bitmap released', { skip }, async () => {
  const W = 64;
  const px = (x, y) => [(x * 7) & 255, (y * 5) & 255, (x ^ y) & 255, (x * 3 + y * 11) & 255];
  const files = {
    alpha: png([ihdr(W, W, { colourType: 6 }), chunk('IDAT', storedZlib(rawLines(W, W, px, 4))), chunk('IEND')]),
    // A gamma note that a colour-managed decode would apply: the cells keep the file's values.
    gamma: png([ihdr(W, W), chunk('gAMA', Buffer.from([0, 0, 0xd9, 0x03])), chunk('IDAT', storedZlib(rawLines(W, W, px, 3))), chunk('IEND')]),
  };
  for (const [name, file] of Object.entries(files)) {
    const out = await page.evaluate(async (b64) => {
      const grid = new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' });
      const made = [];
      const make = window.createImageBitmap;
      window.createImageBitmap = async (...a) => { const b = await make(...a); made.push(b); return b; };
      const post = Worker.prototype.postMessage;
      const text = async (r) => Promise.all(r.shots.map(async (b) => { let s = ''; for (const v of new Uint8Array(await b.arrayBuffer())) s += String.fromCharCode(v); return btoa(s); }));
      let posted = 0;
      Worker.prototype.postMessage = function (...a) { posted += 1; return post.apply(this, a); };
      try {
        const viaWorkers = await text(await K4MJRuntime.splitGrid(grid));
        if (posted < 4) throw new Error('the cells were not encoded in workers (' + posted + ' posted)');
        // Every worker refusing its cell: the page encodes them itself.
        Worker.prototype.postMessage = function () { throw new Error('refused'); };
        const here = await text(await K4MJRuntime.splitGrid(grid));
        return { viaWorkers, here, open: made.filter((b) => b.width > 0 || b.height > 0).length };
      } finally { window.createImageBitmap = make; Worker.prototype.postMessage = post; }
    }, file.toString('base64'));
    assert.equal(out.open, 0, name + ': bitmaps left open');
    for (const [way, cells] of [['workers', out.viaWorkers], ['page', out.here]]) {
      cells.forEach((b64, n) => {
        const img = decode(Buffer.from(b64, 'base64'));
        let bad = 0;
        for (let y = 0; y < W / 2; y++) for (let x = 0; x < W / 2; x++) {
          const want = px((n % 2) * (W / 2) + x, (n >> 1) * (W / 2) + y);
          const o = (y * (W / 2) + x) * img.channels;
          const alpha = img.channels === 4 ? img.pixels[o + 3] : 255;
          if (name === 'alpha' ? alpha !== want[3] || (want[3] > 0 && [0, 1, 2].some((c) => img.pixels[o + c] !== want[c]))
            : alpha !== 255 || [0, 1, 2].some((c) => img.pixels[o + c] !== want[c])) bad += 1;
        }
        assert.equal(bad, 0, `${name}, ${way}, cell ${n}: pixels changed`);
      });
    }
  }
});

test('what the page gets: a prompt with quotes, a line break and markup reaches the box exactly', { skip }, async () => {
  const text = 'say "hi" and \'bye\'\nsecond line ${x} </script> --ar 1:1';
  await start(text);
  const t = await drive(settled);
  assert.equal(t.status, 'done', t.error);
  assert.equal((await mjLog()).prompts.slice(-1)[0], text);
});

test('the page refuses: half a prompt is never sent, an ignored Enter and a stranger job are never retried', { skip }, async () => {
  const cases = [
    ['truncate=1', 'a prompt far longer than twenty characters', 'MJ_TYPE_MISMATCH', '提示词没有完整写进 Midjourney 的输入框（写进去的是：a prompt far longer ）', 0],
    ['truncate=0&ignore_enter=1', 'a lantern', 'MJ_SUBMIT_IGNORED', 'Midjourney 网页没有接这次回车（可能改版了，或者页面卡住）。去 MJ 窗口里看看', 0],
    ['ignore_enter=0&stranger=1', 'a lantern on a pier', 'MJ_JOB_NOT_FOUND', null, 1],
  ];
  for (const [switches, prompt, code, message, jobs] of cases) {
    await ctl(switches);
    await mjToNow();
    await win.page.reload();
    const before = await mjLog();
    await start(prompt);
    const t = await drive(settled, { step: 1000 });
    assert.deepEqual([t.status, t.errorCode], ['failed', code], t.error);
    if (message) assert.equal(t.error, message);
    else {
      // The stranger alone: the jobs the page had before the Enter are never named as new.
      const stranger = (await mjLog()).jobs[0];
      assert.equal(t.error, '已经发了生成，但 90 秒内没在 Midjourney 页面上看到这条提示词的新任务。可能额度用完 / 提示词被拦了 —— 点「显示 MJ 窗口」看看。'
        + '（页面上新出现的单提示词对不上，没敢拿：' + stranger.id.slice(0, 8) + '「an owl in a library, oil painting」）没有自动重发，免得重复扣额度');
    }
    const after = await mjLog();
    assert.equal(after.prompts.length - before.prompts.length, jobs, code + ': jobs started');
  }
  await ctl('stranger=0');
  await mjToNow();
  await win.page.reload();
});

test('a refusing image server: back-off while checking, cancel keeps the job, refetch fetches without a new Enter', { skip }, async () => {
  await ctl('finish_ms=0&forbid_head=100');
  const before = await mjLog();
  const from = await page.evaluate(() => window.__steps.length);
  await start('a misty forest');
  const seen = [];
  const blocked = await drive((x) => /自动重试中 · 已等 \d/.test(x.sub) && x.mjJobId, { seen, from });
  for (let i = 0; i < 200 && (await mjLog()).images.filter((r) => r.path.startsWith('/' + blocked.mjJobId) && r.method === 'HEAD').length < 5; i++) {
    await advance(500);
  }
  const heads = (await mjLog()).images.filter((r) => r.path.startsWith('/' + blocked.mjJobId) && r.method === 'HEAD').map((r) => Number(r.t));
  const gaps = heads.slice(1, 5).map((t, i) => t - heads[i]);
  for (const [i, want] of [6000, 9000, 12000, 15000].entries()) assert.ok(gaps[i] >= want && gaps[i] < want + 1000, 'gap ' + i + ': ' + gaps.join(','));
  assert.ok(seen.some((s) => s.startsWith('Midjourney 的图片服务器暂时拒绝（403），自动重试中 · 已等 ')), seen.join(' / '));

  await page.evaluate((id) => updateTask(id, { cancelRequested: true }), blocked.id);
  const cancelled = await drive(settled);
  assert.deepEqual([cancelled.status, cancelled.mjJobId], ['cancelled', blocked.mjJobId]);
  await ctl('forbid_head=0');
  const refetch = page.locator(`.task[data-task-id="${blocked.id}"] [data-mj-task-refetch], [data-mj-task-refetch]`).first();
  const mark = await page.evaluate(() => window.__steps.length);
  await refetch.click();
  const seen2 = [];
  const done = await drive((x) => x.status === 'done', { seen: seen2, from: mark });
  assert.ok(seen2.some((s) => s.startsWith('重新抓图…（不重新画、不扣额度）|90')), seen2.join(' / '));
  assert.equal(done.mjJobId, blocked.mjJobId);
  assert.equal((await mjLog()).enters.length - before.enters.length, 1);
});

test('downloads: two runs finishing together never overlap, a refused GET is retried, an odd grid fails at once', { skip }, async () => {
  await ctl('finish_ms=6000&forbid_get=3');
  await page.evaluate(() => { window.__a = K4Midjourney.generate('two ravens'); window.__b = K4Midjourney.generate('three crows'); });
  const seen = [];
  for (let i = 0; i < 1200; i++) {
    const ts = (await tasks()).slice(0, 2);
    for (const t of ts) if (!seen.includes(t.sub)) seen.push(t.sub);
    if (ts.length === 2 && ts.every((t) => t.status === 'done')) break;
    await advance(500);
  }
  const two = (await tasks()).slice(0, 2);
  assert.deepEqual(two.map((t) => t.status), ['done', 'done'], seen.join(' / '));
  assert.ok(seen.includes('画好了，图片服务器暂时拒绝，第 1 次重试下载…'), seen.join(' / '));
  const gets = (await mjLog()).images.filter((r) => r.method === 'GET' && two.some((t) => r.path.startsWith('/' + t.mjJobId + '/'))).sort((a, b) => a.start - b.start);
  for (let i = 1; i < gets.length; i++) assert.ok(gets[i].start >= gets[i - 1].end, 'GETs overlapped: ' + JSON.stringify(gets));

  await ctl('finish_ms=0&odd=1');
  await start('an odd grid');
  const t = await drive(settled);
  assert.deepEqual([t.status, t.errorCode, t.error], ['failed', 'MJ_GRID_ODD', '四宫格尺寸不是偶数（511×512），没法平分']);
  await ctl('odd=0');
});

test('the card: empty box, clearing, recent prompts, window buttons and text as text', { skip }, async () => {
  await page.evaluate(() => navigateCard('midjourney', 0, { section: 'prompt' }));
  for (let i = 0; i < 10; i++) await advance(300);
  const zone = '#midjourneyZone';
  const box = page.locator(zone + ' textarea');
  await box.fill('');
  const n = await page.evaluate(() => window.__reports.length);
  await page.locator(zone + ' button', { hasText: '开始生成' }).click();
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.getAttribute('aria-label')), 'Midjourney 提示词');
  assert.deepEqual(await page.evaluate((k) => window.__reports.slice(k).map((r) => r.code), n), ['MJ_EMPTY_PROMPT']);
  await box.fill('draft to clear');
  await page.locator(zone + ' button[title="清空提示词"]').click();
  assert.equal(await box.inputValue(), '');
  assert.equal(await page.evaluate(() => K4Midjourney.state().draft), '');

  await page.locator(zone + ' button', { hasText: '最近用过' }).click();
  const row = page.locator(zone + ' .k4-mj-recent-row', { hasText: 'a red fox --ar 3:2 --s 150' });
  assert.doesNotMatch(await row.textContent(), /用过/);
  const toasts = [];
  await page.exposeFunction('__toast', (t) => toasts.push(t)).catch(() => {});
  await page.evaluate(() => { const t = UI.toast.bind(UI); UI.toast = (m, k, ms) => { window.__toast(m); return t(m, k, ms); }; });
  await row.click();
  assert.equal(await box.inputValue(), 'a red fox --ar 3:2 --s 150');
  await until('the toast', () => toasts.includes('已填好这条提示词'), 5000);

  // The text of prompts and errors is never markup.
  await page.evaluate(() => K4Midjourney.setPrompt('<img src=x onerror="window.__owned=1">'));
  await page.evaluate(() => { window.__r = K4Midjourney.generate(); });
  await drive(settled).catch(() => {});
  await page.locator(zone + ' button', { hasText: '最近用过' }).click();
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(await page.locator(zone + ' img[onerror]').count(), 0);
  assert.ok((await page.locator(zone).textContent()).includes('<img src=x onerror="window.__owned=1">'));

  // "显示 MJ 窗口" keeps the job page the window is on; "藏到后台" only while it is shown.
  const job = (await mjLog()).jobs[0].id;
  await mjToNow();
  await win.page.goto(APP + '/jobs/' + job + '?index=0');
  await page.locator(zone + ' button', { hasText: '显示 MJ 窗口' }).click();
  for (let i = 0; i < 40 && !win.visible; i++) await advance(200);
  for (let i = 0; i < 20; i++) await advance(200);
  assert.match(win.page.url(), new RegExp('/jobs/' + job));
  const hide = page.locator(zone + ' button', { hasText: '藏到后台' });
  await until('藏到后台 enabled', async () => !(await hide.isDisabled()), 5000);
  await hide.click();
  await until('藏到后台 disabled', async () => hide.isDisabled(), 5000);
  assert.equal(win.visible, false);
  await mjToNow();
  await win.page.goto(APP + '/imagine');
});

test('transfers: a square image covers a tall canvas with the overflow named, and "全部传回" turns the strip into "再传一次"', { skip }, async () => {
  const placedBefore = plugin.events.filter((e) => e.ev === 'placed').length;
  await page.evaluate(() => { window.__t = K4Midjourney.transfer(0, 2); });
  await until('the transfer settled', async () => {
    await advance(100);
    return page.evaluate(() => Promise.race([window.__t.then(() => true), new Promise((r) => setTimeout(r, 0, false))]));
  }, 20000);
  const status = await page.evaluate(() => document.querySelector('#midjourneyZone .k4-mj-status').textContent);
  assert.equal(status, '第 3 张已传回「portrait.psd」，等比撑满画布（比例跟画布不一样，左右各 50 像素在画布外，智能对象里原图完整，可以拖着调位置）');
  const place = plugin.events.filter((e) => e.ev === 'placed').slice(placedBefore);
  assert.deepEqual(place.map((e) => [e.docId, e.bounds]), [[301, { left: -50, top: 0, right: 250, bottom: 300 }]]);
  await until('the layer named', () => plugin.events.some((e) => e.ev === 'layerProps' && e.layerId === place[0].layerId), 5000);
  const named = plugin.events.filter((e) => e.ev === 'layerProps' && e.layerId === place[0].layerId).pop();
  assert.match(named.name, /^Midjourney · /, 'the placed layer keeps the plug-in\'s own name');

  const fox = (await tasks()).find((t) => t.status === 'done');
  const card = page.locator(`[data-mj-task-sendall]`).first();
  await card.click();
  await until('all four sent back', async () => {
    await advance(100);
    const t = (await tasks()).find((x) => x.id === fox.id) || (await tasks()).find((x) => x.mjReturned);
    return t && t.mjReturned && Object.keys(t.mjReturned).length === 4;
  }, 30000);
  const labels = await page.evaluate(() => [...document.querySelectorAll('[data-mj-send-shot]')].map((b) => b.textContent));
  assert.ok(labels.length >= 4 && labels.slice(0, 4).every((l) => l === '再传一次'), labels.join(','));
});
