// The colour tier's page pieces in the real main page (jsdom): the engine sentences and boxes,
// the start-and-wait, and the detail and strength layers against the match-engine double on
// a real socket. Photoshop's side is the link queue answering as the plug-in does.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick } from './lib/page.mjs';
import { taskPage } from './lib/task-page.mjs';
import { startMatchEngineDouble } from './lib/match-engine-double.mjs';
import { routeFetch } from './lib/engine-double.mjs';

let dbl;
before(async () => { dbl = await startMatchEngineDouble({ vramGB: 12, tier: 2, device: 'Double GPU' }); });
after(async () => { await dbl.stop(); });
afterEach(closeAllPages);
const plain = (v) => JSON.parse(JSON.stringify(v));
const until = async (what, fn, ms = 8000) => {
  const end = Date.now() + ms;
  for (;;) { const v = fn(); if (v) return v; if (Date.now() > end) throw new Error('等待超时：' + what); await tick(10); }
};

function page() {
  const p = taskPage({
    before: (w) => {
      // The browser's fetch: Node's, with jsdom's form and blobs carried over to Node's kinds.
      const routed = routeFetch(globalThis.fetch, 37893, dbl.port);
      w.fetch = async (url, init) => {
        if (init && init.body && typeof init.body.entries === 'function') {
          const fd = new FormData();
          for (const [k, v, name] of init.body.entries()) {
            if (typeof v === 'string') fd.append(k, v); else fd.append(k, new Blob([await v.arrayBuffer()], { type: v.type }), name);
          }
          init = { ...init, body: fd };
        }
        return routed(url, init);
      };
      // A form that keeps any blob kind, for the fetch above to carry over.
      w.FormData = class { constructor() { this.list = []; } append(k, v, name) { this.list.push([k, v, name]); } entries() { return this.list[Symbol.iterator](); } };
      // jsdom has canvases only as the test stubs of the page helper; pixel records need ImageData.
      if (typeof w.ImageData !== 'function') w.ImageData = class { constructor(data, width, height) { this.data = data; this.width = width; this.height = height; } };
      // The error outlet as a recorder of what the user would see.
      w.__reports = [];
    },
  });
  const ERR = p.window.ERR;
  const report = ERR.report.bind(ERR);
  ERR.report = (code, o) => { p.window.__reports.push({ code, message: o && o.message, actions: ((o && o.actions) || []).map((a) => a.label) }); return report(code, o); };
  return p;
}
const reports = (p) => plain(p.window.__reports);

test('engineWhyText gives the table\'s sentences in row order', () => {
  const p = page();
  const rows = [
    ['', '引擎没有响应 —— 点下面「立刻启动」试一次'],
    ['connect ECONNREFUSED 127.0.0.1:37893', '没连上引擎服务 —— 它可能还没启动，点下面「立刻启动」'],
    ['Failed to fetch (timeout)', '没连上引擎服务 —— 它可能还没启动，点下面「立刻启动」'],
    // The main window's engine words a refused fetch its own way.
    ['Load failed', '没连上引擎服务 —— 它可能还没启动，点下面「立刻启动」'],
    ['NetworkError when attempting to fetch resource.', '没连上引擎服务 —— 它可能还没启动，点下面「立刻启动」'],
    ['ETIMEDOUT', '引擎响应超时 —— 它可能在启动中，等十几秒再点「重新检测」'],
    ['ENOENT: python not found', '引擎还没装好 —— 去外挂能力卡 · 配置信息看「环境」那一行'],
    ['EACCES permission denied', '没有权限启动引擎 —— 换个位置装，或以管理员身份运行'],
    ["ModuleNotFoundError: No module named 'cv2'", '引擎缺一个组件 —— 去外挂能力卡 · 配置信息点「安装」补齐'],
    ['x'.repeat(80) + '\nsecond line', '引擎没起来。技术细节：' + 'x'.repeat(60)],
  ];
  for (const [raw, want] of rows) assert.equal(p.run(`engineWhyText(${JSON.stringify(raw)})`), want, raw);
});

test('engine box: tier, device and memory without capability claims; engine texts go in as text', () => {
  const p = page();
  const text = (st, probing = false) => p.run(`(() => { const d = document.createElement('div'); d.appendChild(engineBoxInner(${JSON.stringify(st)}, ${probing})); return [d.textContent, d.querySelectorAll('img,script').length, d.querySelectorAll('.engine-chip').length]; })()`);
  assert.match(text(null, true)[0], /正在检测…/);
  const [on, tags, chips] = text({ available: true, tier: 2, device: 'RTX <img src=x> (laptop)', vramGB: 12 });
  assert.ok(on.startsWith('加速引擎在线 · 档 2RTX <img src=x> · 显卡内存 12G'), on);
  assert.deepEqual([tags, chips], [0, 0]);
  assert.ok(!/差一个|用不了/.test(on));
  const [withCaps, , n] = text({ available: true, tier: 2, device: 'G', vramGB: 8, caps: { numpy: true, cv2: false, cuda: true } });
  assert.equal(n, 4);
  assert.match(withCaps, /差一个图像处理组件 —— 细节还原和无缝融合都用不了，装上提升最大/);
  const [off] = text({ available: false, lastError: 'ECONNREFUSED' });
  assert.match(off, /未启用加速引擎当前用本机算法：对齐和校色都已内置，生成照常工作。引擎只是让对齐更准一点、多一个细节还原。原因：没连上引擎服务 —— 它可能还没启动，点下面「立刻启动」只读状态。/);
});

test('the start waits 12 tries for the colour engine and 20 for the matting engine', async () => {
  const p = page();
  const w = p.window;
  // The engine start of the local-engines subsystem answers; its engines never listen here.
  w.uiwin.engine = { start: async () => ({ ok: true, launcher: '测试' }) };
  // Nothing listens on either engine port.
  w.fetch = routeFetch(routeFetch(globalThis.fetch, 37893, 9), 37894, 9);
  const realSetTimeout = w.setTimeout;
  w.setTimeout = (fn, ms, ...a) => realSetTimeout(fn, ms === 1000 ? 0 : ms, ...a);
  for (const [which, tries] of [['match', 12], ['matting', 20]]) {
    const steps = [];
    w.__steps = steps;
    const r = await p.run(`engineStartAndWait((s) => window.__steps.push(s), ${JSON.stringify(which)})`);
    assert.deepEqual(plain(r), { ok: false, error: '进程起来了但一直没监听端口，多半是缺依赖（在终端里跑一次看报错）' });
    assert.equal(steps.filter((s) => s.startsWith('已拉起（测试），等它就绪… ')).length, tries, which);
  }
  w.setTimeout = realSetTimeout;
  delete w.uiwin.engine;
  assert.deepEqual(plain(await p.run("engineStartAndWait(null, 'match')")), { ok: false, error: '当前版本没有启动接口' });
});

// A finished, returned task: shot 0 on layer 501 of document 11; the source image in the store.
function seedTask(p, { layer = 501, selection = true, docId = 11 } = {}) {
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGM4URHwHxkzkC4AAGyHKPHsjI6oAAAAAElFTkSuQmCC';
  p.run(`(() => {
    const t = makeGenerationTask({ taskId: 'dt', batch: 1, captureSnapshot: { docId: ${docId === null ? 'null' : docId}, selection: ${selection ? '{ left: 0, top: 0, right: 4, bottom: 4, width: 4, height: 4 }' : 'null'}, sourceImageBase64: ${JSON.stringify(png)} } });
    addTask(t);
    t.sourceImgId = IMG.put('SOURCE');
    updateGenerationTask(t.id, { status: 'done', shots: [{ done: true, imgId: IMG.put('SHOT'), restoreState: 'done' }], psLayerByShot: ${layer === null ? '{}' : `{ 0: ${layer} }`}, captureSnapshot: t.captureSnapshot });
  })()`);
  // Decoding in jsdom: every stored image is a 4×4 PNG.
  const IMG = p.window.IMG;
  IMG.fullBytes = async () => Buffer.from(png, 'base64');
}
const linkRecorder = (p, { clipped = true, blendApplied = true, deleteFails = false } = {}) => p.run(`window.__ps = []; window.__next = 900; linkQueue = async (action, params, meta) => {
  window.__ps.push({ action, params: JSON.parse(JSON.stringify(params)) });
  setTimeout(() => {
    if (action === 'ps.layer.placeClipped') meta.after(Object.assign({ layerId: ++window.__next, clipped: ${clipped} }, params.blendMode ? { blendApplied: ${blendApplied} } : {}));
    else if (action === 'ps.layer.delete') ${deleteFails} ? meta.afterError({ success: false, error: { code: 'LAYER_NOT_FOUND', message: '找不到图层' } }) : meta.after({ layerId: params.layerId });
  }, 5);
  return { ok: true, requestId: 'r' + window.__ps.length };
}`);
const ps = (p) => plain(p.run('window.__ps')).map((x) => [x.action, x.params.targetLayerId ?? x.params.layerId, x.params.name || '', x.params.blendMode || x.params.layerType || '']);

test('detail: two quick clicks place one clipped texture layer; the old layer goes only after the new one is in', async () => {
  dbl.setBehaviour({ vramGB: 12, tier: 2 });
  const p = page();
  seedTask(p);
  linkRecorder(p);
  await p.run("MATCHENGINE.probe(true)");
  await p.run("Promise.all([applyDetailTier(taskById('dt'), 0, 'replace'), applyDetailTier(taskById('dt'), 0, 'replace')])");
  assert.deepEqual(ps(p), [['ps.layer.placeClipped', 501, '纹理·替换', 'linearLight']]);
  const sent = dbl.processed().at(-1).meta;
  assert.deepEqual([sent.detailBoost, sent.detailLayer, sent.align, sent.color, sent.detailStrength, sent.tier], [true, true, false, false, 1.5, 2]);
  const shot = plain(p.run("taskById('dt').shots[0]"));
  assert.deepEqual([shot.detailTier, shot.detailLayerId], ['replace', 901]);
  // The same tier again only logs; an older tier's layer is replaced, placement first.
  await p.run("applyDetailTier(taskById('dt'), 0, 'replace')");
  assert.equal(ps(p).length, 1);
  p.run("(() => { const t = taskById('dt'); const s = t.shots.slice(); s[0] = Object.assign({}, s[0], { detailTier: 'soft' }); updateGenerationTask(t.id, { shots: s }); })()");
  await p.run("applyDetailTier(taskById('dt'), 0, 'replace')");
  assert.deepEqual(ps(p).slice(1), [['ps.layer.placeClipped', 501, '纹理·替换', 'linearLight'], ['ps.layer.delete', 901, '', '']]);
});

test('detail refusals: the missing target named exactly, the engine at tier 1, linear light refused', async () => {
  const cases = [
    [{ layer: null }, '找不到这张图贴在 Photoshop 的哪一层（缺：对照表里没有第 1 张的图层）'],
    [{ selection: false, docId: null }, '找不到这张图贴在 Photoshop 的哪一层（缺：没有目标文档 ID / 没有选区快照）'],
  ];
  for (const [seed, message] of cases) {
    const p = page();
    seedTask(p, seed);
    linkRecorder(p);
    await p.run("applyDetailTier(taskById('dt'), 0, 'replace')");
    assert.deepEqual(reports(p).filter((r) => r.code === 'DETAIL_NO_TARGET').map((r) => r.message), [message]);
    assert.deepEqual(ps(p), []);
    closeAllPages();
  }
  dbl.setBehaviour({ vramGB: 12, tier: 1 });
  let p = page();
  seedTask(p);
  linkRecorder(p);
  await p.run("MATCHENGINE.probe(true).then(() => applyDetailTier(taskById('dt'), 0, 'replace'))");
  assert.deepEqual(reports(p).map((r) => [r.code, r.message]), [['ENGINE_OFFLINE', '细节补偿需要加速引擎（档 2）才能做']]);
  assert.deepEqual(ps(p), [], 'nothing goes to Photoshop');
  closeAllPages();
  dbl.setBehaviour({ vramGB: 12, tier: 2 });
  p = page();
  seedTask(p);
  linkRecorder(p, { blendApplied: false });
  await p.run("MATCHENGINE.probe(true).then(() => applyDetailTier(taskById('dt'), 0, 'replace'))");
  assert.ok(reports(p).some((r) => r.code === 'DETAIL_BLEND_UNSUPPORTED'), JSON.stringify(reports(p)));
  assert.equal(plain(p.run("taskById('dt').shots[0].detailLayerId")), 901, 'the layer is kept');
});

test('strength: two applies leave one strength layer on the untouched base', async () => {
  const p = page();
  seedTask(p);
  linkRecorder(p);
  assert.equal(await p.run("applyTweenToPS(taskById('dt'), 0, new Uint8Array([1, 2, 3]), 60)"), true);
  assert.equal(await p.run("applyTweenToPS(taskById('dt'), 0, new Uint8Array([4, 5]), 80.4)"), true);
  assert.deepEqual(ps(p), [
    ['ps.layer.placeClipped', 501, '强度60%', 'smartObject'], ['ps.layer.placeClipped', 501, '强度80%', 'smartObject'], ['ps.layer.delete', 901, '', ''],
  ]);
  const t = plain(p.run("(() => { const t = taskById('dt'); return [t.shots[0].tweenLayerId, t.shots[0].tweenStrength, t.psLayerByShot[0]]; })()"));
  assert.deepEqual(t, [902, 80, 501]);
  await assert.rejects(p.run("applyTweenToPS(taskById('dt'), 0, null, 50)"), (e) => e === '没有可应用的图');
});
