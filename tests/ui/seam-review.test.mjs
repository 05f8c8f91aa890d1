// The retouch-trace review on jsdom: the controller against a recording link and a stand-in
// worker through createWorker (the detectors run in their own tests and in Chromium), the
// strip panel painting from its snapshot, the worker's input checks, and the main page's link
// wrapper with its own time-outs on a fake clock.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, mainPage, closeAllPages, tick, until } from './lib/page.mjs';
import { loadScripts } from './lib/pure.mjs';

afterEach(closeAllPages);

function fakeClock(target) {
  let now = 0, seq = 0;
  const timers = new Map();
  target.setTimeout = (fn, ms) => { const id = ++seq; timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn }); return id; };
  target.clearTimeout = (id) => { timers.delete(id); };
  return {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        timers.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
  };
}
const flush = async () => { for (let i = 0; i < 30; i++) await Promise.resolve(); };
const plain = (v) => JSON.parse(JSON.stringify(v));

// A stand-in worker: answers the posted capture with `reply` (a function of it), or holds.
function standInWorker(reply) {
  const made = [];
  const create = () => {
    const w = { posted: null, terminated: false, onmessage: null, onerror: null,
      postMessage(m) { w.posted = m; if (reply) Promise.resolve().then(() => { if (!w.terminated) w.onmessage({ data: reply(m) }); }); },
      terminate() { w.terminated = true; } };
    made.push(w);
    return w;
  };
  return { create, made };
}

const CAPTURE = { docId: 7, docName: '人像.psd', docWidth: 6400, docHeight: 4000, historyId: 31, width: 3200, height: 2000, imageBase64: 'AA==', token: 'tok-1' };
const ITEMS = [
  { id: 'joint:p0:s1', type: 'joint', label: '接缝与精度变化吻合', priority: 'high', x: 100, y: 200, width: 300, height: 400 },
  { id: 'precision:p1', type: 'precision-only', label: '局部精度下降', x: 10, y: 10, width: 0, height: 0 },
  { id: 'seam:s0', type: 'seam-only', label: '边界变化线索', geometry: 'line', x: 500, y: 0, width: 1, height: 900, line: { x0: 500, y0: 0, x1: 500, y1: 900 } },
];
const BOXES = [
  { left: 100, top: 200, right: 401, bottom: 601, color: [255, 82, 100, 232], thickness: 4, itemIndex: 0, label: '接缝与精度变化吻合' },
  { left: 492, top: 0, right: 509, bottom: 901, color: [255, 154, 58, 232], thickness: 4, itemIndex: 2, label: '边界变化线索' },
];

// The link as the plug-in answers it; `answers[action]` may be a value, a function or a
// promise-making function; every call is recorded.
function reviewPage({ answers = {}, worker } = {}) {
  const reports = [];
  const calls = [];
  const p = makePage({
    before: (w) => { w.ERR = { report: (code, o) => { reports.push({ code, message: o && o.message, context: o && o.context }); } }; },
    scripts: ['kit/motion-tokens.js', 'color/tool-workbench.js', 'color/seam-review.js', 'color/panel-seam-review.js'],
  });
  const R = p.window.K4SeamReview;
  const wk = worker || standInWorker(() => ({ ok: true, boxes: BOXES, candidateCount: 2, reviewItems: ITEMS, precisionCandidates: [], seamCandidates: [], stats: {} }));
  const bridge = (action, params, ms) => {
    calls.push({ action, params: plain(params), ms });
    const a = answers[action];
    return Promise.resolve(typeof a === 'function' ? a(params) : a);
  };
  R.configure({ bridge, createWorker: wk.create });
  return { ...p, R, reports, calls, wk };
}
const APPLIED = { placed: 2, candidateCount: 2, layerId: 900, groupId: 77, historyId: 32, layerIds: [501, 502], boxIndexes: [0, 2] };

test('a run: the three phases, boxes to Photoshop, trace layers bound by boxIndexes, the done text', async () => {
  const h = reviewPage({ answers: { 'ps.seam.capture': CAPTURE, 'ps.seam.apply': APPLIED } });
  const phases = [];
  h.R.subscribe((s) => { if (phases.at(-1) !== s.message) phases.push(s.message); });
  const r = await h.R.run();
  assert.equal(r.placed, true);
  assert.deepEqual(phases.filter((m) => /^\d\/3 /.test(m)).map((m) => m.slice(0, 3)), ['1/3', '2/3', '3/3']);
  const [cap, apply] = h.calls;
  assert.equal(cap.action, 'ps.seam.capture');
  assert.equal(cap.ms, 60000);
  assert.equal(cap.params.maxEdge, 3200);
  assert.match(cap.params.requestKey, /^seam-[0-9a-z]+-[0-9a-z]+$/);
  assert.deepEqual(plain(h.wk.made[0].posted), CAPTURE, 'the worker gets the capture as received');
  assert.ok(h.wk.made[0].terminated, 'the worker ends with its answer');
  assert.equal(apply.action, 'ps.seam.apply');
  assert.equal(apply.ms, 120000);
  assert.deepEqual([apply.params.token, apply.params.requestKey, apply.params.boxes], ['tok-1', cap.params.requestKey, BOXES]);
  const s = h.R.snapshot();
  assert.equal(s.phase, 'done');
  assert.equal(s.message, '已新增 AI 修图痕迹标注组：2 处痕迹各占一个图层。点列表里的一条，Photoshop 会跳过去并只显示那一处。');
  assert.deepEqual(plain(s.candidates.map((c) => [c.index, c.layerId, c.region.width, c.region.height])), [[1, 501, 300, 400], [2, null, 1, 1], [3, 502, 1, 900]],
    'item 2 had no box: the second layer belongs to item 3, and a zero-size region is one pixel');
  assert.equal(s.candidates[0].id, s.analysisId + ':joint:p0:s1');
  assert.deepEqual([s.manifest.algorithm, s.manifest.groupId, s.manifest.traceLayerIds, s.manifest.historyId, s.manifest.docWidth], ['fusion-v2', 77, [501, 502], 32, 6400]);
  assert.equal(s.manifest.expiresAt - Date.parse(s.manifest.createdAt), 15 * 60 * 1000);
  assert.deepEqual(await h.R.run().then(() => 'second run ok'), 'second run ok');
});

test('special runs: a clean image applies nothing; an old plug-in leaves rows without layers; no receipt fails', async () => {
  const clean = reviewPage({ answers: { 'ps.seam.capture': CAPTURE }, worker: standInWorker(() => ({ ok: true, boxes: [], reviewItems: [] })) });
  const r = await clean.R.run();
  assert.deepEqual([r.placed, clean.R.snapshot().phase, clean.R.snapshot().message], [false, 'empty', '本次未发现疑似 AI 修图痕迹，没有新增空图层。这不代表画面一定没有修图痕迹。']);
  assert.deepEqual(clean.calls.map((c) => c.action), ['ps.seam.capture']);

  const old = reviewPage({ answers: { 'ps.seam.capture': CAPTURE, 'ps.seam.apply': { placed: 2, candidateCount: 2, layerId: 900 } } });
  await old.R.run();
  assert.equal(old.R.snapshot().message, '已新增 AI 修图痕迹透明标注层：2 个候选框（联动插件是旧版，不能逐条跳转，请 Reload 联动插件）。');
  const id = old.R.snapshot().candidates[0].id;
  await assert.rejects(old.R.select(id), { message: '这一条没有单独的痕迹图层（联动插件是旧版），请 Reload 联动插件后重新检测' });
  assert.equal(old.reports.at(-1).code, 'SEAM_REVIEW_FOCUS_FAILED');

  for (const [name, worker, apply, text] of [
    ['no receipt', null, { candidateCount: 2 }, '未收到 Photoshop 的成功回执，请检查图层面板后再操作'],
    ['boxes not a list', standInWorker(() => ({ ok: true, boxes: null })), APPLIED, '检测结果格式不正确，未传回图层'],
    ['worker error', standInWorker(() => ({ ok: false, error: '抓图像素与画布信息不一致' })), APPLIED, '抓图像素与画布信息不一致'],
    ['worker cannot start', { create: () => { throw new Error('no'); } }, APPLIED, 'AI 修图痕迹检测后台线程无法运行，请重新启动新版软件'],
    ['empty reply', standInWorker(() => null), APPLIED, 'AI 修图痕迹检测算法未返回结果'],
  ]) {
    const h = reviewPage({ answers: { 'ps.seam.capture': CAPTURE, 'ps.seam.apply': apply }, worker });
    await assert.rejects(h.R.run(), { message: text }, name);
    assert.deepEqual([h.R.snapshot().phase, h.R.snapshot().message, h.R.isBusy()], ['error', text, false], name);
    assert.deepEqual([h.reports.at(-1).code, h.reports.at(-1).context.note], ['SEAM_REVIEW_FAILED', '若已进入传回，请先检查 Photoshop 图层面板，避免重复添加。'], name);
  }
});

test('the scan stops at 120 s with a time-out; an account switch during the scan or after a review clears it, and on a fresh panel says nothing', async () => {
  const h = reviewPage({ answers: { 'ps.seam.capture': CAPTURE }, worker: standInWorker(null) });
  const clock = fakeClock(h.window);
  const run = h.R.run();
  await flush();
  assert.equal(h.R.snapshot().phase, 'scan');
  clock.advance(119999);
  await flush();
  assert.equal(h.R.isBusy(), true);
  clock.advance(1);
  await assert.rejects(run, { code: 'SEAM_REVIEW_TIMEOUT', message: '本机检查超过两分钟，已停止；可关闭其他大型任务后重试' });
  assert.ok(h.wk.made[0].terminated);
  assert.equal(h.reports.at(-1).code, 'SEAM_REVIEW_TIMEOUT');

  const a = reviewPage({ answers: { 'ps.seam.capture': CAPTURE, 'ps.seam.apply': APPLIED } });
  await a.R.run();
  assert.equal(a.R.snapshot().candidates.length, 3);
  const b = reviewPage({ answers: { 'ps.seam.capture': CAPTURE }, worker: standInWorker(null) });
  const pending = b.R.run();
  await flush();
  b.window.dispatchEvent(new b.window.CustomEvent('lumivander:storage-context'));
  await assert.rejects(pending, { code: 'SEAM_REVIEW_STALE', message: '账号已切换，本次 AI 修图痕迹检测停止' });
  const s = b.R.snapshot();
  assert.deepEqual([s.phase, s.message, s.candidates.length, s.manifest, s.busy], ['idle', '账号已切换，旧的 AI 修图痕迹检测结果已清除', 0, null, false]);
  assert.deepEqual(b.calls.map((c) => c.action), ['ps.seam.capture'], 'nothing was applied');

  a.window.dispatchEvent(new a.window.CustomEvent('lumivander:storage-context'));
  assert.deepEqual([a.R.snapshot().candidates.length, a.R.snapshot().message], [0, '账号已切换，旧的 AI 修图痕迹检测结果已清除']);
  // The page names its storage context once while it starts: a panel with nothing to clear
  // keeps its first line (it greeted the user with 「账号已切换」).
  const c = reviewPage({ answers: {} });
  const first = c.R.snapshot().message;
  c.window.dispatchEvent(new c.window.CustomEvent('lumivander:storage-context'));
  assert.equal(c.R.snapshot().message, first);
});

// A review that has run, with a soloOwned answer per call.
async function reviewed(solo) {
  const h = reviewPage({ answers: { 'ps.seam.capture': CAPTURE, 'ps.seam.apply': { ...APPLIED, layerIds: [501, 502, 503], boxIndexes: [0, 1, 2] }, 'ps.group.soloOwned': solo, 'ps.group.showOwned': { ok: true } } });
  await h.R.run();
  return h;
}

test('jumps: the solo call, zoom-failed, every reason of the table, show all', async () => {
  const h = await reviewed({ ok: true, applied: [{ layerId: 501 }] });
  const ids = h.R.snapshot().candidates.map((c) => c.id);
  await h.R.select(ids[0]);
  const call = h.calls.at(-1);
  assert.deepEqual([call.action, call.ms, call.params], ['ps.group.soloOwned', 30000, { docId: 7, groupId: 77, ownedLayerIds: [501, 502, 503], soloLayerId: 501, allowSwitchDocument: true, focusRegion: true }]);
  assert.deepEqual([h.R.snapshot().message, h.R.snapshot().soloCandidateId], ['已跳到痕迹 01：组里只显示这一处，点「显示全部」可恢复。', ids[0]]);

  const z = await reviewed({ ok: true, applied: [{ _focusLog: { step: 'zoom-failed' } }] });
  await z.R.select(z.R.snapshot().candidates[1].id);
  assert.equal(z.R.snapshot().message, '已只显示痕迹 02，但 Photoshop 没有缩放过去（zoom-failed），可在图层面板 Alt+点它手动查看。');

  const REASONS = [
    ['DOCUMENT_CLOSED', '检测的那个 Photoshop 文档已经关闭，请重新打开后再检测'],
    ['NOT_ACTIVE_DOCUMENT', '检测的文档不是当前文档，请先切回那个文档'],
    ['SOLO_LAYER_MISSING', '这一条的痕迹图层已被删除，请重新检测'],
    ['SOLO_NOT_IN_CONTAINER', '这一条的痕迹图层被移出了标注组，请把它放回组里或重新检测'],
    ['GROUP_MISSING', '「AI修图痕迹检测标注」组已被删除，请重新检测'],
    ['NOTHING_IN_GROUP', '标注组里已经没有这次的痕迹图层了，请重新检测'],
    ['NO_TARGET', '这次检测结果没有可用的痕迹图层'],
    ['SOMETHING_NEW', 'Photoshop 没有完成跳转'],
  ];
  let reason = '';
  const f = await reviewed(() => ({ ok: false, reason }));
  for (const [code, text] of REASONS) {
    reason = code;
    await assert.rejects(f.R.select(f.R.snapshot().candidates[0].id), { message: text }, code);
    assert.equal(f.R.snapshot().message, text);
  }
  await assert.rejects(f.R.select('nope'), { message: '没有找到这个检测候选，可能已经重新检测', code: 'SEAM_REVIEW_CANDIDATE_MISSING' });

  await h.R.showAll();
  assert.deepEqual(h.calls.at(-1), { action: 'ps.group.showOwned', ms: 30000, params: { docId: 7, groupId: 77, ownedLayerIds: [501, 502, 503], allowSwitchDocument: true } });
  assert.deepEqual([h.R.snapshot().message, h.R.snapshot().soloCandidateId], ['标注组里的 3 处痕迹已全部显示。', null]);
});

test('three quick clicks 1, 2, 3 end on 3, and 2 is never sent', async () => {
  const gates = [];
  const h = await reviewed(() => new Promise((resolve) => gates.push(() => resolve({ ok: true, applied: [] }))));
  const ids = h.R.snapshot().candidates.map((c) => c.id);
  const clicks = ids.map((id) => h.R.select(id));
  await flush();
  assert.equal(gates.length, 1);
  gates[0]();
  await flush();
  assert.equal(gates.length, 2);
  gates[1]();
  const results = await Promise.all(clicks);
  assert.deepEqual(results.map((r) => !!r.dropped), [false, true, false]);
  assert.deepEqual(h.calls.filter((c) => c.action === 'ps.group.soloOwned').map((c) => c.params.soloLayerId), [501, 503]);
  assert.deepEqual([h.R.snapshot().soloCandidateId, h.R.snapshot().focusBusy], [ids[2], false]);
});

test('the strip panel: rows with index, place and tags; old results marked; clicks select; show all', async () => {
  const h = reviewPage({ answers: { 'ps.seam.capture': CAPTURE, 'ps.seam.apply': APPLIED, 'ps.group.soloOwned': { ok: true, applied: [] }, 'ps.group.showOwned': { ok: true } } });
  const body = h.document.createElement('div');
  h.document.body.appendChild(body);
  const TW = h.window.K4ToolWorkbench;
  let dispose = null;
  TW.configure({ open(spec) { dispose = spec.mount(body); return { close() {} }; }, close() { if (dispose) dispose(); }, isOpen: () => !!dispose, ownsGeometry: true });
  TW.open('seam-review', null);
  const text = (sel) => body.querySelector(sel).textContent;
  assert.equal(text('[data-twsrlist]'), '还没有检测结果。点上面的「抓取画布并检测」开始。');
  assert.equal(body.querySelector('[data-twsr="all"]').disabled, true);
  body.querySelector('[data-twrun]').click();
  assert.ok(await until(() => h.R.snapshot().phase === 'done'));
  const rows = [...body.querySelectorAll('[data-candidate-id]')];
  assert.deepEqual(rows.map((r) => r.textContent), [
    '01接缝与精度变化吻合 · 左 100 / 上 200 · 300×400',
    '02局部精度下降 · 左 10 / 上 10 · 1×1 · 旧版结果，不能跳转',
    '03边界变化线索 · 左 500 / 上 0 · 1×900',
  ]);
  assert.equal(rows[1].title, '联动插件是旧版，重新 Reload 后再检测一次就能逐条跳转');
  assert.deepEqual([text('[data-twsrcount]'), text('[data-twsrstate]')], ['3', '空闲']);
  rows[2].click();
  assert.ok(await until(() => body.querySelector('[data-candidate-id] .k4tw-tag')));
  assert.equal(body.querySelectorAll('[data-candidate-id]')[2].querySelector('.k4tw-tag').textContent, '只显示中');
  assert.ok(body.querySelectorAll('[data-candidate-id]')[2].classList.contains('selected'));
  body.querySelector('[data-twsr="all"]').click();
  assert.ok(await until(() => text('[data-twsrstatus]') === '标注组里的 2 处痕迹已全部显示。'));
  TW.close();
  await tick(0);
});

test('worker input checks', async () => {
  const replies = [];
  const ctx = loadScripts(['color/seam-review-worker.js'], { postMessage: (m) => replies.push(plain(m)), atob, Blob,
    createImageBitmap: async () => ({ width: 10, height: 10 }), OffscreenCanvas: class {} });
  const cases = [
    [{ ...CAPTURE, width: 3201, height: 10 }, '抓图尺寸或内容无效'],
    [{ ...CAPTURE, width: 1.5 }, '抓图尺寸或内容无效'],
    [{ ...CAPTURE, imageBase64: '' }, '抓图尺寸或内容无效'],
    [{ ...CAPTURE, docWidth: 30001 }, '原画布尺寸无效'],
    [{ ...CAPTURE, docHeight: 0 }, '原画布尺寸无效'],
    [{ ...CAPTURE, width: 12, height: 10 }, '抓图像素与画布信息不一致'],
  ];
  for (const [capture, error] of cases) {
    const n = replies.length;
    ctx.onmessage({ data: capture });
    await until(() => replies.length > n, 2000);
    assert.deepEqual(replies.at(-1), { ok: false, error }, JSON.stringify(capture).slice(0, 60));
  }
  // Boxes: document pixels, pad for lines, thickness by the document's size, empty ones dropped.
  const boxes = plain(ctx.SeamReviewWork.boxesFor([
    { type: 'precision-only', precisionBox: { x: 10.5, y: 20.2, width: 30, height: 40 } },
    { type: 'seam-only', axis: 'vertical', line: { x0: 100, y0: 5, x1: 100, y1: 300 }, evidence: { seam: { profile: 'long' } }, label: '一二三四五六七八九十一二三四五六七八九十一二三四五' },
    { type: 'precision-only', precisionBox: { x: 6400, y: 0, width: 5, height: 5 } },
    { type: 'joint', precisionBox: { x: 0, y: 0, width: 5, height: 5 } },
  ], 6400, 4000));
  assert.deepEqual(boxes.map((b) => [b.left, b.top, b.right, b.bottom, b.thickness, b.itemIndex, b.color.join()]), [
    [10, 20, 42, 62, 4, 0, '255,154,58,232'], [87, 5, 114, 301, 4, 1, '206,104,255,232'], [0, 0, 6, 6, 4, 3, '255,82,100,232'],
  ]);
  assert.equal(boxes[1].label.length, 24);
});

test('the main page link wrapper: its own time-out texts, a refused queueing, a failed result keeps its code', async () => {
  const p = mainPage({ tail: 'window.__seam = seamBridge; window.__setQueue = (f) => { linkQueue = f; }; window.__link = linkRuntime;' });
  const w = p.window;
  const realSet = w.setTimeout, realClear = w.clearTimeout;
  const clock = fakeClock(w);
  try {
    let last = null;
    w.__setQueue((action, params, opts) => { last = { action, opts }; return Promise.resolve({ ok: true, requestId: 'r-' + action }); });
    for (const [action, text] of [
      ['ps.seam.apply', 'Photoshop 传回尚未确认，请先检查图层面板，不要连续重试'],
      ['ps.group.soloOwned', 'Photoshop 跳转超时，请检查目标文档仍处于打开状态、Photoshop 没有被对话框挡住'],
      ['ps.seam.capture', 'Photoshop 读取超时，请检查联动插件连接后重试'],
    ]) {
      w.__link.pending['r-' + action] = { action };
      const call = w.__seam(action, {}, 5000);
      await flush();
      clock.advance(4999);
      await flush();
      clock.advance(1);
      await assert.rejects(call, { code: 'SEAM_REVIEW_TIMEOUT', message: text }, action);
      assert.equal(w.__link.pending['r-' + action], undefined, action + ': the request left the link table');
    }
    w.__setQueue(() => Promise.resolve({ ok: false }));
    await assert.rejects(w.__seam('ps.seam.focus', {}, 5000), { message: '接缝请求未入队' });
    w.__setQueue((action, params, opts) => { Promise.resolve().then(() => opts.afterError({ error: { code: 'DOC_GONE', message: '文档关了' } })); return Promise.resolve({ ok: true, requestId: 'x' }); });
    await assert.rejects(w.__seam('ps.seam.apply', {}, 5000), (e) => e.code === 'DOC_GONE');
    w.__setQueue((action, params, opts) => { Promise.resolve().then(() => opts.after({ placed: 1 })); return Promise.resolve({ ok: true, requestId: 'y' }); });
    assert.deepEqual(plain(await w.__seam('ps.seam.apply', {}, 5000)), { placed: 1 });
    assert.ok(last);
  } finally { w.setTimeout = realSet; w.clearTimeout = realClear; }
});

test('focus: a trace layer goes through the solo jump; an old plug-in\'s finding moves the canvas, until the manifest expires', async () => {
  const h = reviewPage({ answers: { 'ps.seam.capture': CAPTURE, 'ps.seam.apply': { placed: 2, candidateCount: 2, layerId: 900 }, 'ps.seam.focus': { ok: true } } });
  await h.R.run();
  const c = h.R.snapshot().candidates[2];
  await h.R.focus(c.id, { mode: 'zoom-in' });
  const call = h.calls.at(-1);
  assert.deepEqual([call.action, call.ms, call.params.candidateId, call.params.mode, call.params.region, call.params.anchor, call.params.docWidth],
    ['ps.seam.focus', 60000, c.id, 'zoom-in', { left: 500, top: 0, right: 501, bottom: 900, width: 1, height: 900 }, { x: 501, y: 450 }, 6400]);
  assert.equal(h.R.snapshot().message, '已定位到候选 03，请在 Photoshop 中人工复查。');
  await assert.rejects(h.R.focus('nope'), { message: '没有找到这个检测候选，可能已经重新检测或结果已过期' });
  const realNow = h.window.Date.now;
  h.window.Date.now = () => realNow() + 16 * 60 * 1000;
  try { await assert.rejects(h.R.focus(c.id), { message: '这份检测结果已过期，请重新检测后再定位', code: 'SEAM_REVIEW_EXPIRED' }); } finally { h.window.Date.now = realNow; }

  const j = await reviewed({ ok: true, applied: [] });
  await j.R.focus(j.R.snapshot().candidates[0].id, { mode: 'fit' });
  assert.equal(j.calls.at(-1).action, 'ps.group.soloOwned');
});
