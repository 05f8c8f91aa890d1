// ui-main/08-matting — the three cutting tools of the local engine (matting, body parts, box
// segmentation) from the click to a masked layer in Photoshop, the engine ensure other modules
// share, the tool task builder, the engine start-and-wait, and at the end the link panel's log
// buttons and the two content transitions of zones and detail panels.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// The bridge keeps its previous resolution when given 0, which shrinks the capture back to
// 2048; "no limit" is therefore sent as a very large number.
const MATTING_NO_LIMIT = 999999;
const MATTING_LARGE_EDGE = 6000;
const MATTING_ASPECT_TOLERANCE = 0.02;
// Box candidates wait here, not on the task: task records go into run records and the cache,
// and three full-size masks there would swell them several times.
const sam2Pending = new Map();
// The engine serialises its own work; a flag only keeps a second run of the same tool out.
const toolBusy = { matting: false, segment: false, sam2: false };
let toolEngineStart = null;

const mtStr = (v) => (v === undefined || v === null ? '' : String(v));
const mtNum = (v, d) => { const n = Number(v); return Number.isFinite(n) ? n : d; };
const mtErr = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : mtStr(e));
function mtLog(message, level) { if (typeof aiAddLog === 'function') { try { aiAddLog(message, level); } catch (_) {} } }
function mtReport(code, options) { try { if (window.ERR && typeof ERR.report === 'function') ERR.report(code, options); } catch (_) {} }
function mtProgress(id, sub, pct) {
  if (id === null || id === undefined) return;
  const patch = { sub };
  if (pct !== undefined) patch.pct = pct;
  updateTask(id, patch);
}
function mtRunId(prefix) {
  if (typeof aiNewTaskId === 'function') { try { return aiNewTaskId(prefix); } catch (_) {} }
  mtRunId.seq = (mtRunId.seq || 0) + 1;
  return prefix + '-' + Date.now().toString(36) + '-' + mtRunId.seq.toString(36);
}
function mtStageError(message, code, stage) { const e = new Error(message); e.code = code; e.stage = stage; return e; }

function makeToolTask(kind, payload, shotCount) {
  const p = payload && typeof payload === 'object' ? payload : {};
  return taskToolRecord(mtStr(kind), p, shotCount, {
    label: mtStr(p.label), presetTitle: mtStr(p.label), sub: '准备开始 · 等 Photoshop 选区', sourceDocId: null, sourceDocName: '', sourceSelection: null,
  });
}

// ── Start and wait ──
async function engineStartAndWait(onStep, which) {
  const step = (t) => { if (typeof onStep === 'function') { try { onStep(t); } catch (_) {} } };
  const w = which === 'matting' ? 'matting' : 'match';
  if (!window.uiwin || !uiwin.engine || typeof uiwin.engine.start !== 'function') return { ok: false, error: '当前版本没有启动接口' };
  step('正在启动…');
  let r;
  try { r = await uiwin.engine.start(w); } catch (e) { return { ok: false, error: mtErr(e) || '启动失败' }; }
  if (!r || r.ok !== true) return { ok: false, error: mtStr(r && r.error) || '启动失败' };
  const launcher = mtStr(r.launcher) || (r.alreadyRunning ? '已在运行' : '本机');
  const client = w === 'matting' ? window.MATTINGENGINE : window.MATCHENGINE;
  const tries = w === 'matting' ? 20 : 12;
  if (!client || typeof client.probe !== 'function') return { ok: false, error: '探活模块没加载，没法确认它起来了' };
  for (let n = 1; n <= tries; n++) {
    await new Promise((res) => setTimeout(res, 1000));
    step('已拉起（' + launcher + '），等它就绪… ' + n + 's');
    let st = null;
    try { st = await client.probe(true); } catch (_) { st = null; }
    // A started process is never reported ready before it answers.
    if (st && st.available) {
      if (window.ERR && typeof ERR.resolve === 'function') { try { ERR.resolve('engine-start'); } catch (_) {} }
      return { ok: true, st, launcher, which: w };
    }
  }
  return { ok: false, error: '进程起来了但一直没监听端口，多半是缺依赖（在终端里跑一次看报错）' };
}

// ── Engine offline notice and status boxes ──
const ENGINE_WHY_ROWS = [
  // A refused connection in each web engine's words (Chromium, WebKit, Gecko) and the program's.
  [/failed to fetch|load failed|networkerror|econnrefused|connection refused/i, '没连上引擎服务 —— 它可能还没启动，点下面「立刻启动」'],
  [/timeout|timed out|etimedout/i, '引擎响应超时 —— 它可能在启动中，等十几秒再点「重新检测」'],
  [/enoent|not found|no such file/i, '引擎还没装好 —— 去外挂能力卡 · 配置信息看「环境」那一行'],
  [/permission|eacces|access is denied/i, '没有权限启动引擎 —— 换个位置装，或以管理员身份运行'],
  [/onnxruntime|import|modulenotfound|no module/i, '引擎缺一个组件 —— 去外挂能力卡 · 配置信息点「安装」补齐'],
];
function engineWhyText(raw) {
  const t = mtStr(raw);
  if (!t.trim()) return '引擎没有响应 —— 点下面「立刻启动」试一次';
  for (const [re, sentence] of ENGINE_WHY_ROWS) if (re.test(t)) return sentence;
  return '引擎没起来。技术细节：' + t.split(/\r?\n/)[0].slice(0, 60);
}

const engineNotice = { shown: false, muted: false };
function notifyEngineOffline(reason, force) {
  if (!force && (engineNotice.shown || engineNotice.muted)) return;
  engineNotice.shown = true;
  const port = window.MATCHENGINE ? MATCHENGINE.ENGINE_PORT : 37893;
  const start = () => {
    engineStartAndWait((step) => mtLog('[引擎] ' + step, 'info'), 'match').then((r) => {
      if (r && r.ok) {
        mtReport('ENGINE_STARTED', { message: '档 ' + mtStr(r.st && r.st.tier) + ' · ' + mtStr(r.st && r.st.device) });
        refreshEngineBox(true);
        engineNotice.shown = false;
      } else {
        mtReport('ENGINE_START_FAILED', {
          message: mtStr(r && r.error), context: { '下一步': '去外挂能力卡 · 配置信息 看「环境」那一行，装好再启动' },
          actions: [{ key: 'engine-retry', label: '再启动一次', primary: true, run: start }],
        });
      }
    });
  };
  mtReport(force ? 'ENGINE_OFFLINE' : 'ENGINE_OFFLINE_BACKGROUND', {
    message: mtStr(reason) || '没有响应',
    context: { '影响': '只影响「稠密光流」对齐和「细节补偿」；网格对齐和校色已内置，照常工作', '端口': port },
    // Expanded, but not a blocking decision card: that would stop the global swipe gestures.
    expand: true,
    actions: [
      { key: 'engine-start', label: '立刻启动', primary: true, run: start },
      { key: 'engine-later', label: '先不用', run: () => { engineNotice.muted = true; } },
    ],
  });
}

function boxEl(tag, cls, parent, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined) n.textContent = text;
  if (parent) parent.appendChild(n);
  return n;
}
function boxLine(parent, parts) {
  const line = boxEl('div', 'engine-box-line', parent);
  for (const p of parts) { if (typeof p === 'string') line.appendChild(document.createTextNode(p)); else boxEl('b', '', line, p.b); }
  return line;
}
function boxChip(parent, label, ok) { boxEl('span', 'engine-chip ' + (ok ? 'is-ok' : 'is-off'), parent, (ok ? '✓ ' : '✗ ') + label); }
function boxState(parent, dot, text) {
  const row = boxEl('div', 'engine-box-state', parent);
  boxEl('span', 'engine-dot is-' + dot, row);
  boxEl('span', '', row, text);
  return row;
}

function engineBoxHtml() {
  return '<div class="engine-box" data-engine-box><div class="engine-box-state"><span class="engine-dot is-busy"></span><span>正在检测…</span></div></div>';
}
// Contents as a fragment: device names, versions and error texts go in as text.
function engineBoxInner(status, probing) {
  const f = document.createDocumentFragment();
  if (probing) { boxState(f, 'busy', '正在检测…'); return f; }
  const st = status && typeof status === 'object' ? status : {};
  const readOnly = () => boxLine(f, ['只读状态。要启动 / 停止 / 装模型，去 ', { b: '外挂能力卡 · 配置信息' }, '。']);
  if (st.available) {
    boxState(f, 'ok', '加速引擎在线 · 档 ' + mtStr(st.tier));
    const device = mtStr(st.device).replace(/\s*[(（][^)）]*[)）]/g, '').trim();
    const mem = Number(st.vramGB) > 0 ? ' · 显卡内存 ' + Number(st.vramGB) + 'G' : '';
    if (device || mem) boxLine(f, [device + mem]);
    // The dispatcher's status carries no capabilities: nothing is claimed missing without them.
    const caps = st.caps && typeof st.caps === 'object' ? st.caps : null;
    if (caps) {
      const chips = boxEl('div', 'engine-chips', f);
      boxChip(chips, '校色', !!caps.numpy);
      boxChip(chips, '细节还原', !!caps.cv2);
      boxChip(chips, '显卡加速', !!caps.cuda);
      boxChip(chips, '无缝融合', !!caps.cuda && Number(st.vramGB) >= 20);
      if (Number(st.tier) < 3) {
        if (!caps.cv2) boxLine(f, ['差一个图像处理组件 —— ', { b: '细节还原和无缝融合都用不了' }, '，装上提升最大']);
        else boxLine(f, ['显卡内存不够，无缝融合未启用']);
      }
    }
    readOnly();
    return f;
  }
  boxState(f, 'off', '未启用加速引擎');
  const why = boxLine(f, ['当前用本机算法：', { b: '对齐和校色都已内置，生成照常工作' }, '。', '引擎只是让对齐更准一点、多一个细节还原。']);
  why.appendChild(document.createElement('br'));
  why.appendChild(document.createTextNode('原因：' + engineWhyText(st.lastError)));
  readOnly();
  return f;
}

function mattingBoxInner(status, loading) {
  const f = document.createDocumentFragment();
  if (loading) { boxEl('div', 'engine-box-state', f, '正在检查抠像引擎…'); return f; }
  if (!status || typeof status !== 'object') { boxEl('div', 'engine-box-state', f, '没读到引擎状态'); return f; }
  const st = status;
  const mem = Number(st.vramGB) > 0 ? ' ' + Number(st.vramGB) + 'G' : '';
  boxState(f, st.available ? 'ok' : 'off', st.available ? '引擎在线 · 档 ' + mtStr(st.tier) + (mtStr(st.device) ? ' · ' + mtStr(st.device) + mem : '') : '引擎没启动');
  const M = window.MATTINGENGINE;
  const reason = M && typeof M.unusableReason === 'function' ? mtStr(M.unusableReason()) : '调度层没加载';
  if (reason) boxEl('div', 'engine-box-warn', f, '⚠ ' + reason);
  if (st.available) {
    const caps = st.caps && typeof st.caps === 'object' ? st.caps : {};
    const chips = boxEl('div', 'engine-chips', f);
    const gpu = !!(caps.gpu || caps.cuda);
    boxChip(chips, 'numpy', !!caps.numpy);
    boxChip(chips, 'onnxruntime', !!caps.onnx);
    boxChip(chips, 'GPU 加速', gpu);
    boxChip(chips, '图片编解码', !!(caps.pil || caps.cv2));
    if (caps.onnx && !gpu) boxLine(f, ['只有 CPU 可用 —— 能跑，但会慢很多（一张图可能要十几秒）。']);
    if (mtStr(st.modelsDir)) boxLine(f, ['模型文件夹：' + mtStr(st.modelsDir)]);
  }
  boxLine(f, ['只读状态。装模型 / 准备环境 / 启停引擎，去 ', { b: '外挂能力卡 · 配置信息' }, '。']);
  return f;
}

async function refreshEngineBox(force) {
  const boxes = Array.from(document.querySelectorAll('[data-engine-box]'));
  if (!boxes.length || !window.MATCHENGINE) return;
  for (const b of boxes) b.replaceChildren(engineBoxInner(null, true));
  let st;
  try { st = force ? await MATCHENGINE.probe(true) : MATCHENGINE.status(); } catch (e) { st = { available: false, lastError: '检测失败' }; }
  for (const b of boxes) if (b.isConnected) b.replaceChildren(engineBoxInner(st, false));
}
async function refreshMattingBox(force) {
  const boxes = Array.from(document.querySelectorAll('[data-matting-box]'));
  if (!boxes.length) return;
  if (!window.MATTINGENGINE) {
    // Never an endless "checking": the missing module is the program's own fault.
    for (const b of boxes) { const w = boxEl('div', 'engine-box-warn', null, '⚠ matting-engine 没加载 —— 这是程序自身的问题，不是你的环境。'); b.replaceChildren(w); }
    return;
  }
  for (const b of boxes) b.replaceChildren(mattingBoxInner(null, true));
  // Forced where the user may just have copied model files into the folder; a block that is only
  // being drawn takes the shared probe's cached answer.
  try {
    const st = await MATTINGENGINE.probe(force !== false);
    for (const b of boxes) if (b.isConnected) b.replaceChildren(mattingBoxInner(st, false));
  } catch (e) {
    for (const b of boxes) if (b.isConnected) b.replaceChildren(boxEl('div', 'engine-box-warn', null, '检查失败：' + mtErr(e)));
  }
}

// ── Engine ensure ──
async function toolEngineReady(id, label) {
  const name = mtStr(label) || '外挂';
  const M = window.MATTINGENGINE;
  const cloud = window.K4CloudTools;
  if (cloud && typeof cloud.enabled === 'function' && cloud.enabled() && typeof cloud.ensureReady === 'function') {
    mtProgress(id, '正在连云端…', 4);
    let r = null;
    try { r = await cloud.ensureReady({}); } catch (_) { r = null; }
    const route = r && r.route;
    if (route === 'cloud') { if (M) { try { await M.probe(true); } catch (_) {} } return; }
    if (route === 'none') { mtProgress(id, mtStr(r.why && r.why.text) || '云端连不上'); return; }
    mtProgress(id, '云端连不上，改用本机引擎…', 4);
  }
  if (!M || typeof M.probe !== 'function') return;
  let st = null;
  try { st = await M.probe(true); } catch (_) { st = null; }
  if (st && st.available) return;
  if (!window.uiwin || !uiwin.engine || typeof uiwin.engine.start !== 'function') return;
  mtProgress(id, '正在启动' + name + '引擎（冷启动，第一次要等十几秒）', 4);
  mtLog('[' + name + '] 引擎没开着，自动启动…', 'info');
  // One start for every tool clicked meanwhile; each follows it on its own card.
  const watchers = toolEngineStart ? toolEngineStart.watchers : new Set();
  watchers.add((step) => mtProgress(id, name + '引擎 · ' + step));
  if (!toolEngineStart) {
    const shared = { watchers, last: '' };
    shared.promise = engineStartAndWait((step) => { shared.last = step; for (const w of shared.watchers) { try { w(step); } catch (_) {} } }, 'matting')
      .finally(() => { if (toolEngineStart === shared) toolEngineStart = null; });
    toolEngineStart = shared;
  } else if (toolEngineStart.last) {
    mtProgress(id, name + '引擎 · ' + toolEngineStart.last);
  }
  const r = await toolEngineStart.promise;
  if (!r || !r.ok) mtLog('[' + name + '] 自动启动没成功：' + mtStr(r && r.error), 'warn');
  else mtLog('[' + name + '] 引擎已启动', 'success');
  try { await M.probe(true); } catch (_) {}
}
window.K4EngineEnsure = function K4EngineEnsure(label) { return toolEngineReady(null, mtStr(label) || '外挂'); };

// ── Capture ──
function mattingMaxEdge(params) { const r = mtNum(params && params.res, 0); return r > 0 ? r : MATTING_NO_LIMIT; }
// Photoshop crops captured pixels to the canvas but reports the unclipped selection.
function mattingClampSelection(sel, docW, docH) {
  if (!sel || typeof sel !== 'object') return null;
  const W = mtNum(docW, 0), H = mtNum(docH, 0);
  if (!(W > 0) || !(H > 0)) return sel;
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const left = clamp(Math.round(mtNum(sel.left, 0)), 0, W);
  const top = clamp(Math.round(mtNum(sel.top, 0)), 0, H);
  const rawRight = sel.right !== undefined ? mtNum(sel.right, left) : left + mtNum(sel.width, 0);
  const rawBottom = sel.bottom !== undefined ? mtNum(sel.bottom, top) : top + mtNum(sel.height, 0);
  const right = Math.min(W, Math.max(left + 1, Math.round(rawRight)));
  const bottom = Math.min(H, Math.max(top + 1, Math.round(rawBottom)));
  return { left, top, right, bottom, width: right - left, height: bottom - top };
}
async function toolCaptureSelection(id, params, options) {
  const o = options && typeof options === 'object' ? options : {};
  mtProgress(id, '从 Photoshop 抓选区', 12);
  const full = o.allowFullCanvas !== undefined ? !!o.allowFullCanvas : !!(typeof settingsRuntime !== 'undefined' && settingsRuntime && settingsRuntime.autoFullCanvas);
  const r = await linkOnce('ps.selection.capture', { allowFullCanvas: full, maxResolution: mattingMaxEdge(params) });
  if (!r || !r.ok) throw mtStageError(mtStr(r && r.error) || 'Photoshop 没有回应', 'PS_CAPTURE_FAILED', 'capture');
  const d = r.data && typeof r.data === 'object' ? r.data : {};
  const image = mtStr(d.imageBase64) || mtStr(d.inputImageBase64);
  if (!image) throw mtStageError('抓回来的数据里没有图片', 'PS_CAPTURE_FAILED', 'capture');
  return Object.assign({}, d, { image });
}

function base64ToBytes(text) {
  const t = mtStr(text);
  const raw = atob(t.indexOf(',') >= 0 && /^data:/i.test(t) ? t.slice(t.indexOf(',') + 1) : t);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}
// In chunks: one call over a megabyte image would overflow the call stack.
function bytesToBase64(bytes) {
  const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = '';
  for (let i = 0; i < u8.length; i += 32768) s += String.fromCharCode.apply(null, u8.subarray(i, i + 32768));
  return btoa(s);
}

// ── Shared run steps ──
function toolParamsOf(preset, params) {
  let p = params;
  if (!p && window.PRESETUI && typeof PRESETUI.getToolParams === 'function') { try { p = PRESETUI.getToolParams(); } catch (_) { p = null; } }
  return p && typeof p === 'object' ? p : {};
}
function toolPresetOf(preset) {
  if (preset) return preset;
  if (window.PRESETUI && typeof PRESETUI.getToolPreset === 'function') { try { return PRESETUI.getToolPreset() || null; } catch (_) {} }
  return null;
}
function toolFail(taskId, tool, e, defaults, extra) {
  const live = taskById(taskId);
  const stage = mtStr(e && e.stage) || defaults.stage;
  const code = mtStr(e && e.code) || defaults.code;
  const message = mtErr(e) || defaults.message;
  const patch = Object.assign({ status: 'failed', stage, errorCode: code, error: message }, extra || {});
  // A result already on the card stays there: the user still sees what the engine returned.
  if (live && Array.isArray(live.shots) && live.shots.some((s) => s && s.done && s.imgId)) patch.shots = live.shots;
  mtLog('[' + tool + '] 失败（' + stage + '）：' + message, 'warn');
  updateGenerationTask(taskId, patch);
}
function toolRecordSource(taskId, cap) {
  const sel = cap.selection && typeof cap.selection === 'object' ? cap.selection : null;
  const w = mtNum(cap.width, 0), h = mtNum(cap.height, 0);
  updateTask(taskId, { sourceDocId: cap.docId === undefined ? null : cap.docId, sourceDocName: mtStr(cap.docName), sourceSelection: sel, mattingSize: w + '×' + h });
  const task = taskById(taskId);
  if (task) { try { registerTaskSourceImage(task.id, cap.image, cap.mime); } catch (_) {} }
}
async function toolThumb(dataUrl) {
  if (!window.IMG || typeof IMG.putFromBase64 !== 'function') return '';
  return mtStr(await IMG.putFromBase64(dataUrl));
}
function toolModelQuery(tierParam, tier, kind) {
  if (tierParam === undefined || tierParam === null || tierParam === '' || tierParam === 'auto') return '';
  const key = MATTINGENGINE.keyForTier(tier, kind);
  return key ? 'model=' + encodeURIComponent(key) : '';
}
async function toolPost(route, query, bytes, headerName, headerValue, failCode, stage) {
  const url = MATTINGENGINE.base + route + (query ? '?' + query : '');
  let res;
  try {
    // A typed array, never a Blob: Blob bodies crash WebKitGTK's network process here.
    res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'image/png', [headerName]: headerValue }, body: bytes });
  } catch (e) {
    throw mtStageError('引擎没应答：' + mtErr(e), failCode, stage);
  }
  if (!res.ok) {
    let body = null;
    try { body = await res.json(); } catch (_) { body = null; }
    throw mtStageError(mtStr(body && body.error) || 'HTTP ' + res.status, mtStr(body && body.code) || failCode, stage);
  }
  return res;
}
function toolReadInfo(res) {
  try { const raw = res.headers.get('X-Matting-Info'); return raw ? JSON.parse(decodeURIComponent(raw)) : null; } catch (_) { return null; }
}
function toolUnusable(kind) { try { return mtStr(MATTINGENGINE.unusableReason(kind)); } catch (e) { return mtErr(e); } }
function toolTier(params, kind, tag) {
  const notes = [];
  const tier = MATTINGENGINE.pickTier(params.tier, notes, kind);
  for (const n of notes) mtLog(tag + n, 'warn');
  return tier;
}

// ── Matting ──
async function startMatting(preset, params) {
  if (!window.MATTINGENGINE) { mtReport('MATTING_START_FAILED', { message: 'matting-engine 没加载' }); return false; }
  if (toolBusy.matting) { mtReport('MATTING_BUSY', { message: '上一次还没跑完，等它完事再按' }); return false; }
  const pre = toolPresetOf(preset);
  const p = toolParamsOf(pre, params);
  const label = mtStr(pre && pre.title) || '抠像';
  const task = addTask(makeMattingTask({ taskId: mtRunId('mt'), label }));
  const id = task.taskId || task.id;
  toolBusy.matting = true;
  const started = Date.now();
  try {
    updateTask(id, { status: 'running', sub: '检查抠像引擎', pct: 5 });
    await toolEngineReady(id, label);
    const why = toolUnusable('matting');
    if (why) throw mtStageError(why, 'MATTING_UNUSABLE', 'engine');
    const tier = toolTier(p, 'matting', '[抠像] ');
    updateTask(id, { mattingTierName: MATTINGENGINE.tierName(tier, 'matting') });
    const limit = mattingMaxEdge(p);
    mtLog('[抠像] 开始 · 正在从 Photoshop 抓图' + (limit === MATTING_NO_LIMIT ? '（原始尺寸）' : '（上限 ' + limit + '）'), 'info');
    const cap = await toolCaptureSelection(id, p);
    toolRecordSource(id, cap);
    const w = mtNum(cap.width, 0), h = mtNum(cap.height, 0);
    mtProgress(id, '已抓 ' + w + '×' + h + ' · 正在抠', 30);
    if (Math.max(w, h) > MATTING_LARGE_EDGE) mtLog('[抠像] 这张图很大（' + w + '×' + h + '），传给引擎要一会儿；嫌慢可以在面板里调低抓图分辨率', 'warn');
    const maskMode = p.applyMode === undefined || p.applyMode === null || p.applyMode === '' || p.applyMode === 'mask';
    const query = [toolModelQuery(p.tier, tier, 'matting'), maskMode ? 'out=alpha' : ''].filter(Boolean).join('&');
    const res = await toolPost('/matting', query, base64ToBytes(cap.image), 'X-Matting-Params', encodeURIComponent(JSON.stringify(p)), 'MATTING_RUN_FAILED', 'matting');
    const info = toolReadInfo(res) || {};
    if (Array.isArray(info.skipped) && info.skipped.length) mtLog('[抠像] ⚠ 这几项没做成（缺 opencv）：' + info.skipped.join('、'), 'warn');
    const png = new Uint8Array(await res.arrayBuffer());
    const dataUrl = 'data:image/png;base64,' + bytesToBase64(png);
    // Placement arithmetic runs on the clamped selection.
    const sel = mattingClampSelection(cap.selection, cap.docWidth, cap.docHeight);
    const size = Array.isArray(info.size) && info.size.length === 2 ? info.size.map((v) => mtNum(v, 0)) : [w, h];
    const selW = sel ? mtNum(sel.width, 0) : w, selH = sel ? mtNum(sel.height, 0) : h;
    if (selW > 0 && selH > 0 && size[0] > 0 && size[1] > 0) {
      const a = selW / selH, b = size[0] / size[1];
      if (Math.abs(a - b) > MATTING_ASPECT_TOLERANCE * Math.max(a, b)) mtLog('[抠像] ⚠ 选区 ' + selW + '×' + selH + ' 和抠出来的图 ' + size[0] + '×' + size[1] + ' 比例对不上，贴回可能有偏差；麻烦把这两组尺寸报给我们', 'warn');
    }
    const bbox = Array.isArray(info.bbox) && info.bbox.length === 4 && info.bbox.every((v) => Number.isFinite(Number(v))) ? info.bbox.map(Number) : null;
    let target = sel || cap.selection;
    if (!maskMode && bbox && sel && size[0] > 0 && size[1] > 0) {
      const sx = selW / size[0], sy = selH / size[1];
      const left = sel.left + Math.round(bbox[0] * sx), top = sel.top + Math.round(bbox[1] * sy);
      const width = Math.max(1, Math.round((bbox[2] - bbox[0]) * sx)), height = Math.max(1, Math.round((bbox[3] - bbox[1]) * sy));
      target = { left, top, right: left + width, bottom: top + height, width, height };
    }
    let imgId = '';
    try { imgId = await toolThumb(dataUrl); } catch (e) { mtLog('[抠像] 缩略图登记失败（不影响贴回）：' + mtErr(e), 'warn'); }
    const shot = { done: true, imgId };
    updateTask(id, { shots: [shot], outputs: imgId ? [imgId] : [], sub: maskMode ? '抠好了 · 正在盖印并加蒙版' : '抠好了 · 正在贴回 Photoshop', pct: 80 });
    const applied = maskMode
      ? await linkOnce('ps.mask.applyStamp', { docId: cap.docId, alphaBase64: dataUrl, selection: sel || cap.selection, layerName: label })
      : await linkOnce('ps.layer.place', { imageBase64: dataUrl, targetDocId: cap.docId, targetSelection: target, layerType: 'smartObject' });
    if (!applied || !applied.ok) throw mtStageError(mtStr(applied && applied.error) || '贴回 Photoshop 失败', 'MATTING_PLACE_FAILED', 'transfer');
    const infer = info.ms && mtNum(info.ms.infer, 0) > 0 ? '推理 ' + Math.round(info.ms.infer) + 'ms · ' : '';
    const boxSize = bbox ? Math.round(bbox[2] - bbox[0]) + '×' + Math.round(bbox[3] - bbox[1]) : w + '×' + h;
    updateGenerationTask(id, { status: 'done', pct: 100, sub: boxSize + ' · ' + infer + '共 ' + (Date.now() - started) + 'ms · ' + (maskMode ? '已盖印并加好蒙版' : '已贴回') });
    mtLog('[抠像] 完成 · ' + label + (maskMode ? '（想改边缘就拿画笔在蒙版上涂：白色=露出，黑色=挡住）' : ''), 'success');
  } catch (e) {
    toolFail(id, '抠像', e, { stage: 'matting', code: 'MATTING_RUN_FAILED', message: '抠像失败' });
  } finally {
    toolBusy.matting = false;
  }
  return true;
}

// ── Body parts ──
async function startSegment(preset, params) {
  if (!window.MATTINGENGINE) { mtReport('SEGMENT_RUN_FAILED', { message: 'matting-engine 没加载' }); return false; }
  if (toolBusy.segment) { mtReport('SEGMENT_BUSY', { message: '上一次还没跑完，等它完事再按' }); return false; }
  const pre = toolPresetOf(preset);
  const p = toolParamsOf(pre, params);
  const label = mtStr(pre && pre.title) || '人体解析';
  const task = addTask(makeToolTask('segment', { taskId: mtRunId('sg'), label }, 1));
  const id = task.taskId || task.id;
  toolBusy.segment = true;
  const started = Date.now();
  try {
    updateTask(id, { status: 'running', sub: '检查人体解析引擎', pct: 5 });
    await toolEngineReady(id, label);
    const why = toolUnusable('segment');
    if (why) throw mtStageError(why, 'SEGMENT_UNUSABLE', 'engine');
    const tier = toolTier(p, 'segment', '[人体解析] ');
    updateTask(id, { mattingTierName: MATTINGENGINE.tierName(tier, 'segment') });
    const cap = await toolCaptureSelection(id, p);
    toolRecordSource(id, cap);
    mtProgress(id, '已抓 ' + mtNum(cap.width, 0) + '×' + mtNum(cap.height, 0) + ' · 正在认部位', 30);
    const ticked = Array.isArray(p.parts) ? p.parts : [];
    const xp = { parts: ticked, minPercent: p.minPercent !== undefined ? mtNum(p.minPercent, 0.3) : 0.3, masks: true };
    const res = await toolPost('/segment', toolModelQuery(p.tier, tier, 'segment'), base64ToBytes(cap.image), 'X-Params', encodeURIComponent(JSON.stringify(xp)), 'SEGMENT_RUN_FAILED', 'segment');
    let reply;
    try { reply = await res.json(); } catch (e) { throw mtStageError('引擎回的不是 JSON：' + mtErr(e), 'SEGMENT_RUN_FAILED', 'segment'); }
    const wanted = new Set(ticked.map(String));
    // The background never becomes a layer.
    const parts = (Array.isArray(reply && reply.parts) ? reply.parts : [])
      .filter((x) => x && x.alphaB64 && mtNum(x.id, 0) !== 0 && (!wanted.size || wanted.has(String(x.id))));
    if (!parts.length) {
      throw ticked.length
        ? mtStageError('你勾的那几个部位，这张图里一个都没认出来', 'SEGMENT_NO_PICKED_PART', 'segment')
        : mtStageError('模型在这块区域里没认出人', 'SEGMENT_EMPTY', 'segment');
    }
    const dataUrl = (b) => (/^data:/i.test(mtStr(b)) ? mtStr(b) : 'data:image/png;base64,' + mtStr(b));
    const shots = [];
    for (const part of parts) {
      let imgId = '';
      try { imgId = await toolThumb(dataUrl(part.alphaB64)); } catch (e) { mtLog('[人体解析] ' + mtStr(part.name) + ' 缩略图登记失败：' + mtErr(e), 'warn'); }
      shots.push({ done: true, imgId });
      mtLog('[人体解析] ' + mtStr(part.name) + ' ' + Math.round(mtNum(part.percent, 0) * 10) / 10 + '%', 'info');
    }
    updateTask(id, { shots, outputs: shots.map((s) => s.imgId).filter(Boolean), sub: '认出 ' + parts.length + ' 个部位 · 正在做进 Photoshop', pct: 80 });
    const sel = mattingClampSelection(cap.selection, cap.docWidth, cap.docHeight) || cap.selection;
    const group = mtStr(p.groupName).trim() || label;
    const r = await linkOnce('ps.mask.applyGroup', { docId: cap.docId, selection: sel, groupName: group, parts: parts.map((x) => ({ name: mtStr(x.name), alphaBase64: dataUrl(x.alphaB64) })) });
    if (!r || !r.ok) throw mtStageError(mtStr(r && r.error) || '做进 Photoshop 失败', 'SEGMENT_APPLY_FAILED', 'apply');
    const d = r.data && typeof r.data === 'object' ? r.data : {};
    const made = d.count !== undefined ? mtNum(d.count, parts.length) : parts.length;
    if (made < parts.length) {
      mtReport('SEGMENT_PARTIAL', { message: '要做 ' + parts.length + ' 个部位，实际做成 ' + made + ' 个', stage: 'apply', taskId: mtStr(task.taskId), context: { '做成的': (Array.isArray(d.names) ? d.names : []).join('、') } });
    }
    const infer = reply.ms && mtNum(reply.ms.infer, 0) > 0 ? '推理 ' + Math.round(reply.ms.infer) + 'ms · ' : '';
    updateGenerationTask(id, { status: 'done', pct: 100, sub: made + ' 个部位 · ' + infer + '共 ' + (Date.now() - started) + 'ms · 已建组' });
    mtLog('[人体解析] 完成 · 图层组「' + (mtStr(d.groupName) || group) + '」', 'success');
  } catch (e) {
    toolFail(id, '人体解析', e, { stage: 'apply', code: 'SEGMENT_APPLY_FAILED', message: '人体解析失败' });
  } finally {
    toolBusy.segment = false;
  }
  return true;
}

// ── Glow ──
// The glow runs entirely on this machine (GLOW_INTEGRATION); the page hands it the task stack,
// the selection capture at native size and the return.
let glowRunner = null;
function glowHost() {
  return {
    namespace: () => (window.LUMIVANDER_STORAGE && typeof LUMIVANDER_STORAGE.namespaceId === 'function' ? LUMIVANDER_STORAGE.namespaceId() : ''),
    preset: (p) => toolPresetOf(p),
    params: (pre, params) => toolParamsOf(pre, params),
    makeToolTask, addTask, updateTask, updateGenerationTask, taskById,
    newTaskId: (prefix) => mtRunId(prefix),
    capture: (id) => toolCaptureSelection(id, {}, {}),
    clampSelection: mattingClampSelection,
    autoReturn: () => !!(typeof settingsRuntime !== 'undefined' && settingsRuntime && settingsRuntime.autoReturn === true),
    transfer: (task) => aiTransfer(task),
    refreshToolParams: () => { if (window.PRESETUI && typeof PRESETUI.refreshToolParams === 'function') { try { PRESETUI.refreshToolParams(); } catch (_) {} } },
    log: mtLog,
    report: mtReport,
  };
}
// The tool launcher hands over only the parameters; a preset record is told apart by its id
// and kind, and without one the tool's current preset is the one the values are saved into.
async function startGlow(preset, params) {
  if (!window.GLOW_INTEGRATION || !window.GLOW_TOOL || !window.GLOW_CORE) { mtReport('GLOW_RUN_FAILED', { message: '辉光工具没加载，请重新打开软件' }); return false; }
  if (!glowRunner) glowRunner = GLOW_INTEGRATION.createRunner(glowHost());
  const isPreset = !!(preset && typeof preset === 'object' && preset.id && typeof preset.kind === 'string');
  return glowRunner(isPreset ? preset : null, isPreset ? params : (params || preset));
}

// ── Box segmentation ──
async function startSAM2(preset, params) {
  if (!window.MATTINGENGINE) { mtReport('SAM2_RUN_FAILED', { message: 'matting-engine 没加载' }); return false; }
  if (toolBusy.sam2) { mtReport('SAM2_BUSY', { message: '上一次还没跑完，等它完事再按' }); return false; }
  const pre = toolPresetOf(preset);
  const p = toolParamsOf(pre, params);
  const label = mtStr(pre && pre.title) || '指哪抠哪';
  const task = addTask(makeToolTask('sam2', { taskId: mtRunId('sm'), label }, 1));
  const id = task.taskId || task.id;
  toolBusy.sam2 = true;
  let autoApply = null;
  try {
    updateTask(id, { status: 'running', sub: '检查引擎', pct: 5 });
    await toolEngineReady(id, label);
    const why = toolUnusable('sam2');
    if (why) throw mtStageError(why, 'SAM2_UNUSABLE', 'engine');
    const tier = toolTier(p, 'sam2', '[指哪抠哪] ');
    updateTask(id, { mattingTierName: MATTINGENGINE.tierName(tier, 'sam2') });
    let cap;
    // The tool only makes sense with a real selection: never the whole canvas.
    try { cap = await toolCaptureSelection(id, p, { allowFullCanvas: false }); } catch (e) {
      throw mtStageError('先在 Photoshop 里框住你要的东西，再按开始计算。（' + mtErr(e) + '）', 'SAM2_NO_BOX', 'capture');
    }
    if (!cap.selection || typeof cap.selection !== 'object') throw mtStageError('没拿到选区', 'SAM2_NO_BOX', 'capture');
    toolRecordSource(id, cap);
    const w = mtNum(cap.width, 0), h = mtNum(cap.height, 0);
    mtProgress(id, '已抓 ' + w + '×' + h + ' · 正在算', 30);
    const t0 = Date.now();
    const res = await toolPost('/sam2', toolModelQuery(p.tier, tier, 'sam2'), base64ToBytes(cap.image), 'X-Params', encodeURIComponent(JSON.stringify({ mode: 'box', box: [0, 0, w, h] })), 'SAM2_RUN_FAILED', 'sam2');
    let reply;
    try { reply = await res.json(); } catch (e) { throw mtStageError('引擎回的不是 JSON：' + mtErr(e), 'SAM2_RUN_FAILED', 'sam2'); }
    const ms = Date.now() - t0;
    const cands = (Array.isArray(reply && reply.candidates) ? reply.candidates : []).filter((c) => c && c.alphaB64);
    if (!cands.length || !cands.some((c) => mtNum(c.pixels, 0) > 0)) throw mtStageError('三个答案都是空的。把框拉得更贴近你要的那个东西再试一次', 'SAM2_EMPTY', 'sam2');
    const dataUrl = (b) => (/^data:/i.test(mtStr(b)) ? mtStr(b) : 'data:image/png;base64,' + mtStr(b));
    const kept = [], pending = [];
    for (const [i, c] of cands.entries()) {
      const index = c.index !== undefined ? mtNum(c.index, i) : i;
      let imgId = '';
      try { imgId = await toolThumb(dataUrl(c.alphaB64)); } catch (e) { mtLog('[指哪抠哪] 缩略图登记失败：' + mtErr(e), 'warn'); }
      kept.push({ index, iou: mtNum(c.iou, 0), pixels: mtNum(c.pixels, 0), imgId });
      pending.push({ index, alphaBase64: dataUrl(c.alphaB64) });
    }
    sam2Pending.set(String(task.id), pending);
    const best = reply.best !== undefined && reply.best !== null ? mtNum(reply.best, 0) : 0;
    const bestCand = kept.find((c) => c.index === best) || kept[0];
    updateTask(id, {
      sam2Candidates: kept, sam2Best: best, sam2Picked: null, sam2DocId: cap.docId === undefined ? null : cap.docId,
      sam2Selection: mattingClampSelection(cap.selection, cap.docWidth, cap.docHeight) || cap.selection, sam2Label: label,
      shots: [{ done: true, imgId: bestCand.imgId }], outputs: bestCand.imgId ? [bestCand.imgId] : [],
    });
    if (p.pick === 'auto') {
      updateTask(id, { sub: '算好了 · 正在盖印并加蒙版', pct: 80 });
      autoApply = bestCand.index;
    } else {
      updateTask(id, { status: 'running', pct: 70, sub: '算好了（' + ms + 'ms）· 三个答案，点一个' });
      mtLog('[指哪抠哪] 三个答案的把握：' + kept.map((c) => Math.round(c.iou * 100) + '%').join(' / '), 'info');
    }
  } catch (e) {
    toolFail(id, '指哪抠哪', e, { stage: 'sam2', code: 'SAM2_RUN_FAILED', message: '指哪抠哪失败' });
  } finally {
    toolBusy.sam2 = false;
  }
  if (autoApply !== null) await applySAM2Candidate(task.id, autoApply);
  return true;
}

async function applySAM2Candidate(taskId, index) {
  const task = taskById(taskId);
  if (!task) return;
  const list = sam2Pending.get(String(task.id)) || [];
  const cand = list.find((c) => String(c.index) === String(index));
  const id = task.taskId || task.id;
  if (!cand) {
    mtReport('SAM2_APPLY_FAILED', { message: '这个答案的数据已经不在了（任务可能过期了）。重新跑一次', stage: 'apply', taskId: mtStr(task.taskId) });
    return;
  }
  // The picker goes first, so repeated clicks cannot add several layers.
  updateGenerationTask(id, { sam2Picked: cand.index, status: 'running', pct: 85, sub: '正在盖印并加蒙版' });
  const meta = (task.sam2Candidates || []).find((c) => String(c.index) === String(index));
  const r = await linkOnce('ps.mask.applyStamp', { docId: task.sam2DocId, alphaBase64: cand.alphaBase64, selection: task.sam2Selection, layerName: mtStr(task.sam2Label) || mtStr(task.label) || '指哪抠哪' });
  if (r && r.ok) {
    if (meta && meta.imgId) updateTask(id, { shots: [{ done: true, imgId: meta.imgId }], outputs: [meta.imgId] });
    updateGenerationTask(id, { status: 'done', pct: 100, sub: '已盖印并加好蒙版' + (meta ? ' · 把握 ' + Math.round(meta.iou * 100) + '%' : '') });
    sam2Pending.delete(String(task.id));
    return;
  }
  const message = mtStr(r && r.error) || '做进 Photoshop 失败';
  updateTask(id, { sam2Picked: null });
  mtLog('[指哪抠哪] 做进 Photoshop 失败：' + message, 'warn');
  updateGenerationTask(id, { status: 'failed', stage: 'apply', errorCode: 'SAM2_APPLY_FAILED', error: message, shots: task.shots });
}

// ── Log panel buttons ──
function linkLogText() {
  const logs = typeof linkRuntime !== 'undefined' && linkRuntime && Array.isArray(linkRuntime.logs) ? linkRuntime.logs : [];
  return logs.map((e) => [e.at, e.direction, e.level, e.action, e.requestId, e.message].map(mtStr).join(' | ')).join('\n');
}
function linkClearLogs() {
  if (typeof linkRuntime !== 'undefined' && linkRuntime && Array.isArray(linkRuntime.logs)) linkRuntime.logs.length = 0;
  linkLog('日志已清空', 'info');
  if (typeof refreshLogDetailInPlace === 'function') { try { refreshLogDetailInPlace(); } catch (_) {} }
}
async function linkCopyLogs() {
  if (await copyText(linkLogText())) { linkLog('日志文本已复制', 'success'); return true; }
  mtReport('LAYOUT_FAILED', { message: '复制失败，请检查剪贴板权限。' });
  return false;
}
function linkBindLogs(body) {
  if (!body || typeof body.querySelector !== 'function') return;
  const clear = body.querySelector('[data-log-clear]');
  const copy = body.querySelector('[data-log-copy]');
  if (clear && !clear._k4Bound) { clear._k4Bound = true; clear.addEventListener('click', linkClearLogs); }
  if (copy && !copy._k4Bound) { copy._k4Bound = true; copy.addEventListener('click', () => { linkCopyLogs(); }); }
}

// ── Zone and detail transitions ──
const ZONE_SLIDE_PX = 44;
const DETAIL_SLIDE_PX = 56;
function slideZoneBody(layer, write, dir, fresh) {
  const run = () => { if (typeof write === 'function') write(); };
  if (!layer) { run(); return; }
  const d = Number(dir) < 0 ? -1 : 1;
  const settle = () => setTimeout(() => {
    // A leftover transform makes the layer the containing block of fixed children.
    if (layer.style.transform === 'translateY(0px)' || layer.style.transform === 'none' || !layer.style.transform) {
      layer.style.transform = '';
      layer.style.transition = '';
    }
  }, 200);
  const enter = () => {
    layer.style.transition = 'none';
    layer.style.transform = 'translateY(' + (d * ZONE_SLIDE_PX) + 'px)';
    layer.style.opacity = '0';
    requestAnimationFrame(() => {
      layer.style.transition = 'transform 0.18s ease, opacity 0.15s ease';
      layer.style.transform = 'translateY(0px)';
      layer.style.opacity = '1';
      settle();
    });
  };
  // A zone that just appeared shows the new content at once; fading out old content first
  // flashed unrelated content and cost 150 ms.
  if (fresh) { run(); enter(); return; }
  layer.style.transition = 'transform 0.15s ease, opacity 0.15s ease';
  layer.style.transform = 'translateY(' + (-d * ZONE_SLIDE_PX) + 'px)';
  layer.style.opacity = '0';
  setTimeout(() => { run(); enter(); }, 150);
}
let detailFillSeq = 0;
function specialDetailFill(write, animate, dir) {
  const seq = ++detailFillSeq;
  const card = typeof cur !== 'undefined' ? cur : null;
  const zone = typeof zoneSel !== 'undefined' ? zoneSel : null;
  const current = () => seq === detailFillSeq && (typeof cur === 'undefined' || cur === card) && (typeof zoneSel === 'undefined' || zoneSel === zone);
  const doWrite = () => { if (current() && typeof write === 'function') write(); };
  const slide = document.querySelector('#detail .detail-slide') || document.querySelector('.detail-slide');
  if (!animate || !slide) {
    doWrite();
    if (slide) { slide.style.transition = ''; slide.style.transform = ''; slide.style.opacity = ''; }
    return;
  }
  const d = Number(dir) < 0 ? -1 : 1;
  slide.style.transition = 'transform 0.2s ease, opacity 0.18s ease';
  slide.style.transform = 'translateX(' + (-d * DETAIL_SLIDE_PX) + 'px)';
  slide.style.opacity = '0';
  setTimeout(() => {
    if (!current()) return;
    doWrite();
    slide.style.transition = 'none';
    slide.style.transform = 'translateX(' + (d * DETAIL_SLIDE_PX) + 'px)';
    requestAnimationFrame(() => {
      if (seq !== detailFillSeq) return;
      slide.style.transition = 'transform 0.2s ease, opacity 0.18s ease';
      slide.style.transform = '';
      slide.style.opacity = '';
    });
  }, 190);
}
