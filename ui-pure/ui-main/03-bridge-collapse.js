// ui-main/03-bridge-collapse — two sections: the page's Photoshop link client (its half is
// added with the link) and the panel collapse with the stack parameters that the card, task
// and error stacks share. Collapse folds the whole floating panel into a 44 px island so that
// Photoshop is free, and the snapshot taken then makes the unfold bring back exactly what was open.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// ═══ Link client ═══════════════════════════════════════════════════════════════════
// Every Photoshop action of the page goes through `linkQueue`: the back end queues it, the
// plug-in fetches it from the bridge, and its result comes back as "link:result". The back end
// cannot withdraw a queued command and may deliver the result before `link_enqueue` has even
// answered, so this side settles each request exactly once: by its result, by its time-out,
// or (for the read-only capture only) by the plug-in plainly not being there.

const LINK_TIMEOUT_MS = 180000;
// Quick read-only actions that callers poll: a stuck one must not hold a caller for 3 minutes.
const LINK_FAST_ACTIONS = { 'ps.doc.listOpen': 20000, 'ps.doc.canvasThumb': 30000, 'ps.group.stampProbe': 20000 };
const LINK_EARLY_MS = 30000;
const LINK_NOT_CONNECTED_MS = 30000;
// Only a capture may be given up early: an abandoned command still runs if the plug-in comes
// back, and a late capture merely reads once more, while a late write would change the document.
const LINK_FAIL_FAST_WHEN_OFFLINE = ['ps.selection.capture'];
const LINK_SWEEP_MS = 5000;
const LINK_GIVEN_UP_MS = 600000;
const LINK_LOG_MAX = 1000;
const LINK_CAPTURE_ACTIONS = ['ps.selection.capture', 'ps.selection.captureRef', 'ps.selection.recaptureRef', 'ps.selection.captureForChat', 'captureRefImage', 'recaptureRefImage', 'captureForChat'];
const LINK_LATE_NOTE = '（超时以后才到，已经按失败处理过，不再执行后续）';

const LINK_TESTS = {
  capture: { label: '抓取测试', status: 'idle', message: '', at: '' },
  transfer: { label: '传回测试', status: 'idle', message: '', at: '' },
  generate: { label: '生成测试', status: 'idle', message: '', at: '' },
  control: { label: '控制 PS 测试', status: 'idle', message: '', at: '' },
};
const LINK_STATUS_TEXT = { idle: '未运行', queued: '排队中', running: '执行中', success: '成功', failed: '失败' };
const LINK_ZONE_TESTS = ['capture', 'transfer', 'generate', 'control'];

const LINK_DEFAULT_ACTIONS = [
  ['ps.doc.info', '读取当前文档'], ['ps.doc.listOpen', '列出打开文档'],
  ['listDocuments', 'K3 列出文档'], ['ps.doc.select', '切换文档'],
  ['ps.doc.export', '导出当前文档'], ['getDocInfo', 'K3 读取文档信息'],
  ['fetchOpenDocs', 'K3 列出打开文档'], ['activateDocument', 'K3 激活文档'],
  ['ps.selection.rect', '读取选区矩形'], ['ps.selection.capture', '抓取选区像素'],
  ['ps.selection.captureRef', '抓取参考图'], ['ps.selection.recaptureRef', '重新抓取参考图'],
  ['ps.selection.captureForChat', '抓取聊天图'], ['ps.selection.restore', '恢复历史选区'],
  ['ps.selection.clear', '取消选区'], ['ps.selection.ops', '选区操作'],
  ['captureRefImage', 'K3 抓取参考图'], ['recaptureRefImage', 'K3 重新抓取参考图'],
  ['captureForChat', 'K3 抓取聊天图'], ['restoreSelectionFromHistory', 'K3 恢复历史选区'],
  ['probeSelectionRect', 'K3 探测选区矩形'], ['ps.marquee.sync', '同步选框比例'],
  ['ps.marquee.import', '导入选框预设'], ['syncMarqueeAspect', 'K3 同步选框比例'],
  ['importMarqueePresets', 'K3 导入选框预设'], ['ps.layer.list', '列出图层'],
  ['ps.layer.select', '选择图层'], ['ps.layer.create', '新建图层'],
  ['ps.layer.rename', '重命名图层'], ['ps.layer.delete', '删除图层'],
  ['ps.layer.visibility', '切换图层可见'], ['ps.layer.opacity', '设置图层不透明度'],
  ['ps.layer.solo', '独显当前图层'], ['soloLayer', 'K3 独显图层'],
  ['ps.layer.gotoMask', '选择图层蒙版'], ['gotoLayerMask', 'K3 跳转图层蒙版'],
  ['conversationLayerVisibility', 'K3 对话图层显隐'], ['collapseAllGroups', 'K3 折叠所有图层组'],
  ['ps.layer.place', '贴回单张图片'], ['ps.layer.placeBatch', '批量贴回图片'],
  ['ps.layer.placeClipped', '嵌入贴回(剪切蒙版)'], ['ps.group.create', '创建编组'],
  ['ps.group.stampProbe', '探测盖印图层'], ['ps.mask.feather', '应用羽化蒙版'],
  ['ps.mask.magentaFix', '应用修复曲线'], ['ps.channel.list', '列出通道'],
  ['ps.channel.visibility', '切换通道可见'],
];

// Help of the control panel: [what it does, what must hold first, where its parameters come from].
const LINK_ACTION_HELP = {
  'ps.doc.info': ['读取当前文档的名称、尺寸、分辨率和颜色模式。', '至少打开一个文档。', '不需要参数。'],
  'ps.doc.listOpen': ['列出 Photoshop 里所有打开的文档。', '确认 Photoshop 正在运行。', '不需要参数。'],
  listDocuments: ['用老插件的名字列出打开的文档。', '确认 Photoshop 正在运行。', '不需要参数。'],
  'ps.doc.select': ['把指定文档切到前台。', '目标文档已经打开。', '填写“文档 ID”。'],
  'ps.doc.export': ['把当前文档导出成图片文件。', '至少打开一个文档。', '可选“导出路径”，留空用默认位置。'],
  getDocInfo: ['用老插件的名字读取当前文档信息。', '至少打开一个文档。', '不需要参数。'],
  fetchOpenDocs: ['用老插件的名字列出打开的文档。', '确认 Photoshop 正在运行。', '不需要参数。'],
  activateDocument: ['用老插件的名字切换到指定文档。', '目标文档已经打开。', '填写“文档 ID”。'],
  'ps.selection.rect': ['读取当前选区的外接矩形。', '至少打开一个文档；有选区时才有结果。', '可选“文档 ID”。'],
  'ps.selection.capture': ['抓取当前选区像素并传回 UI，保存为最近图片。', '至少打开一个文档；默认需要有效选区。', '勾选“无选区时自动使用整张画布”可改用全画布。'],
  'ps.selection.captureRef': ['抓取当前选区作为参考图。', '至少打开一个文档并框好选区。', '勾选“无选区时自动使用整张画布”可改用全画布。'],
  'ps.selection.recaptureRef': ['按上次参考图的位置重新抓取一次。', '之前抓过参考图，且文档还开着。', '不需要参数。'],
  'ps.selection.captureForChat': ['抓取当前选区发给对话用。', '至少打开一个文档并框好选区。', '勾选“无选区时自动使用整张画布”可改用全画布。'],
  'ps.selection.restore': ['把历史记录里的选区恢复到文档上。', '文档里有可恢复的历史选区。', '可选“文档 ID”。'],
  'ps.selection.clear': ['取消当前选区。', '至少打开一个文档。', '不需要参数。'],
  'ps.selection.ops': ['对选区做扩展、收缩、羽化之类的操作。', '当前文档有选区。', '按动作需要填写参数。'],
  captureRefImage: ['用老插件的名字抓取参考图。', '至少打开一个文档并框好选区。', '不需要参数。'],
  recaptureRefImage: ['用老插件的名字重新抓取参考图。', '之前抓过参考图。', '不需要参数。'],
  captureForChat: ['用老插件的名字抓取聊天图。', '至少打开一个文档并框好选区。', '不需要参数。'],
  restoreSelectionFromHistory: ['用老插件的名字恢复历史选区。', '文档里有可恢复的历史选区。', '不需要参数。'],
  probeSelectionRect: ['用老插件的名字探测选区矩形。', '至少打开一个文档。', '不需要参数。'],
  'ps.marquee.sync': ['把矩形选框工具的比例设成所选比例。', '确认 Photoshop 正在运行。', '选择“比例”。'],
  'ps.marquee.import': ['把画匣的选框比例导入成 Photoshop 工具预设。', '确认 Photoshop 正在运行。', '不需要参数。'],
  syncMarqueeAspect: ['用老插件的名字同步选框比例。', '确认 Photoshop 正在运行。', '选择“比例”。'],
  importMarqueePresets: ['用老插件的名字导入选框预设。', '确认 Photoshop 正在运行。', '不需要参数。'],
  'ps.layer.list': ['列出当前文档的图层。', '至少打开一个文档。', '可选“文档 ID”。'],
  'ps.layer.select': ['选中指定图层。', '目标图层存在。', '填写“图层 ID”，可选“文档 ID”。'],
  'ps.layer.create': ['新建一个空白图层。', '至少打开一个文档。', '填写“图层名”，可选“文档 ID”。'],
  'ps.layer.rename': ['给指定图层改名。', '目标图层存在且没有锁定。', '填写“图层 ID”和“图层名”。'],
  'ps.layer.delete': ['删除指定图层。此操作会直接修改 Photoshop 文档。', '目标图层存在且可删除；建议先在临时文档测试。', '填写“图层 ID”，可选“文档 ID”。'],
  'ps.layer.visibility': ['显示或隐藏指定图层。', '目标图层存在。', '填写“图层 ID”，勾选“可见”。'],
  'ps.layer.opacity': ['设置指定图层的不透明度。', '目标图层存在且不是背景层。', '填写“图层 ID”和“不透明度”（0-100）。'],
  'ps.layer.solo': ['只显示当前图层，其余暂时隐藏。', '至少打开一个文档并选中图层。', '可选“图层 ID”。'],
  soloLayer: ['用老插件的名字独显图层。', '至少打开一个文档并选中图层。', '可选“图层 ID”。'],
  'ps.layer.gotoMask': ['选中指定图层的蒙版。', '目标图层带蒙版。', '填写“图层 ID”。'],
  gotoLayerMask: ['用老插件的名字跳到图层蒙版。', '目标图层带蒙版。', '填写“图层 ID”。'],
  conversationLayerVisibility: ['显示或隐藏对话生成的图层。', '文档里有对话生成的图层。', '勾选“可见”。'],
  collapseAllGroups: ['折叠图层面板里所有图层组。', '至少打开一个文档。', '不需要参数。'],
  'ps.layer.place': ['把一张图片贴回文档，成为新图层。', '至少打开一个文档；先做一次抓取或生成。', '用最近抓取图或生成占位图，可填“图层名”。'],
  'ps.layer.placeBatch': ['把多张图片一次贴回文档。', '至少打开一个文档；先做一次抓取或生成。', '用最近抓取图或生成占位图。'],
  'ps.layer.placeClipped': ['把图片贴回并用剪切蒙版限制在下面的图层里。', '至少打开一个文档，目标图层存在。', '填写“图层 ID”，用最近抓取图或生成占位图。'],
  'ps.group.create': ['新建一个图层组。', '至少打开一个文档。', '填写“组名”，可选“图层 ID 列表”。'],
  'ps.group.stampProbe': ['探测文档里是否已有盖印图层。', '至少打开一个文档。', '可选“文档 ID”。'],
  'ps.mask.feather': ['给指定图层加一个羽化过的蒙版。', '目标图层存在，当前有选区。', '填写“图层 ID”。'],
  'ps.mask.magentaFix': ['给指定图层套用修复偏色的曲线。', '目标图层存在。', '填写“图层 ID”。'],
  'ps.channel.list': ['列出当前文档的通道。', '至少打开一个文档。', '可选“文档 ID”。'],
  'ps.channel.visibility': ['显示或隐藏指定通道。', '目标通道存在。', '填写“通道 ID”，勾选“可见”。'],
};
const LINK_ACTION_META = (() => {
  const out = {};
  for (const [name, label] of LINK_DEFAULT_ACTIONS) {
    const h = LINK_ACTION_HELP[name];
    out[name] = { label, what: h[0], requires: h[1], params: h[2] };
  }
  return out;
})();

// `linkRuntime` itself is declared with the page state; these are the link client's fields.
Object.assign(linkRuntime, {
  tests: JSON.parse(JSON.stringify(LINK_TESTS)),
  sweeper: 0,
  queuedIds: [],
  queuedIdsAt: 0,
  background: false,
  waitingPs: false,
  generated: null,
  autoFullCanvas: false,
  form: { layerName: '链路验证结果', opacity: '100', aspect: '1:1', groupName: '链路验证组', visible: true, docId: '', layerId: '', channelId: '', exportPath: '', groupIds: '' },
});
if (!linkRuntime.actions.length) linkRuntime.actions = LINK_DEFAULT_ACTIONS.map((a) => a.slice());
let linkSeenConnected = false;   // the plug-in connected at least once in this page life
let linkLogView = 0;             // 0 every entry, 1 only what crossed the bridge
let linkLogFrame = 0;

// A plug-in that was already connected when the page loaded is only seen by the watchdog.
function linkEverConnected() {
  if (linkSeenConnected) return true;
  try { return typeof bridgeWasAlive !== 'undefined' && !!bridgeWasAlive; } catch (_) { return false; }
}

function linkIso() { return new Date().toISOString(); }
function linkSize(value) {
  if (value === null || value === undefined) return 0;
  if (typeof value === 'string') return value.length;
  if (typeof value === 'object' && typeof value.imageBase64 === 'string') return value.imageBase64.length;
  // Image bytes count as the Base64 text the plug-in receives for them.
  let bytes = 0;
  const asText = (k, v) => { if (ArrayBuffer.isView(v)) { bytes += Math.ceil(v.byteLength / 3) * 4; return null; } return v; };
  try { const text = JSON.stringify(value, asText); return (text ? text.length : 0) + bytes; } catch (_) { return 0; }
}
function linkErrText(e) { return e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e); }
function linkTimeoutFor(action, meta) {
  const own = Number(meta && meta.timeoutMs);
  if (Number.isFinite(own) && own > 0) return own;
  return Object.prototype.hasOwnProperty.call(LINK_FAST_ACTIONS, action) ? LINK_FAST_ACTIONS[action] : LINK_TIMEOUT_MS;
}
function linkLabelOf(name) {
  const hit = LINK_DEFAULT_ACTIONS.find((a) => a[0] === name);
  return hit ? hit[1] : name;
}
// The optional neighbours (watchdog, plug-in checks, main-card shortcuts) may not exist yet.
function linkCallOptional(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return undefined;
  try { return fn(...args); } catch (e) { console.warn('[link] ' + name + ' 出错', e); return undefined; }
}

function normalizePsError(error) {
  if (!error || typeof error !== 'object') return error;
  const out = Object.assign({}, error);
  const code = error.code === undefined || error.code === null ? '' : String(error.code);
  const message = error.message === undefined || error.message === null ? '' : String(error.message);
  if (code === '9' || /host is in a modal state/i.test(message)) out.code = 'PS_BUSY';
  else if ((code === 'SELECTION_CAPTURE_FAILED' || code === 'CAPTURE_FAILED') && message.includes('NO_SELECTION')) out.code = 'NO_SELECTION';
  return out;
}

function linkResultMessage(result) {
  const r = result || {};
  if (r.success === true) {
    const d = r.data;
    return '成功' + (d && typeof d === 'object' && d.width !== undefined && d.width !== null ? ' · ' + d.width + '×' + d.height : '');
  }
  const e = r.error;
  const message = e && typeof e === 'object' ? e.message : (typeof e === 'string' ? e : '');
  return message ? String(message) : '执行失败';
}

function linkStatusText(test) {
  const status = test && test.status ? String(test.status) : 'idle';
  return Object.prototype.hasOwnProperty.call(LINK_STATUS_TEXT, status) ? LINK_STATUS_TEXT[status] : status;
}

function setLinkTest(key, status, message) {
  const tests = linkRuntime.tests;
  if (!key || !tests || !Object.prototype.hasOwnProperty.call(tests, key)) return;
  tests[key] = Object.assign({}, tests[key], { status, message: message ? String(message) : '', at: linkIso() });
  refreshLinkStatusInPlace();
}

function addLinkLog(entry) {
  const e = Object.assign({ at: linkIso(), level: 'info', direction: 'UI', message: '' }, entry || {});
  const logs = linkRuntime.logs;
  logs.push(e);
  if (logs.length > LINK_LOG_MAX) logs.splice(0, logs.length - LINK_LOG_MAX);
  if (window.K4MainCardShortcuts && typeof K4MainCardShortcuts.refresh === 'function') {
    try { K4MainCardShortcuts.refresh('debug'); } catch (_) {}
  }
  // A burst of entries costs one re-render of a shown list, not one each.
  if (!linkLogFrame && linkLogListEl()) {
    linkLogFrame = requestAnimationFrame(() => { linkLogFrame = 0; refreshLogDetailInPlace(); });
  }
  return e;
}
// A plain line from other page code (the error outlet writes its log here).
function linkLog(message, level) {
  const lv = level === 'error' || level === 'warn' || level === 'success' ? level : 'info';
  return addLinkLog({ direction: 'UI', level: lv, message: String(message == null ? '' : message) });
}

function linkFailureRecord(action, error) {
  return { requestId: 'local-' + Date.now(), action, success: false, error };
}
function linkRunAfterError(meta, result) {
  if (meta && typeof meta.afterError === 'function') {
    try {
      const r = meta.afterError(result);
      if (r && typeof r.catch === 'function') r.catch(() => {});
    } catch (_) { /* the caller's failure path must not break the client */ }
  }
}
function linkRunAfter(meta, result) {
  if (!meta || typeof meta.after !== 'function') return;
  const failed = (e) => addLinkLog({ direction: 'UI', level: 'error', message: '后续链路步骤异常: ' + linkErrText(e), action: result.action, requestId: result.requestId });
  try {
    const r = meta.after(result.data, result);
    if (r && typeof r.catch === 'function') r.catch(failed);
  } catch (e) { failed(e); }
}

function linkSettle(record, result) {
  if (!record || record.settled) return;
  record.settled = true;
  const ok = !!(result && result.success === true);
  setLinkTest(record.testKey, ok ? 'success' : 'failed', linkResultMessage(result));
  if (ok) linkRunAfter(record, result); else linkRunAfterError(record, result);
  refreshLinkDynamicInPlace();
}

function linkEnsureSweeper() {
  if (!linkRuntime.sweeper) linkRuntime.sweeper = setInterval(linkSweep, LINK_SWEEP_MS);
}

async function linkQueue(action, params, meta) {
  const m = meta && typeof meta === 'object' ? meta : {};
  const name = action === undefined || action === null ? '' : String(action);
  if (name === 'ps.selection.capture' && !linkRuntime.connected && !linkEverConnected()) linkCallOptional('bridgePanelHintCheck', true);
  if (m.testKey) setLinkTest(m.testKey, 'queued', '已进入队列');
  const inputBytes = linkSize(params);
  if (!m.quiet) addLinkLog({ direction: 'UI → UXP', message: '已排队 ' + name, action: name, requestId: '待分配', inputBytes });

  const enqueue = window.uiwin && uiwin.link && typeof uiwin.link.enqueue === 'function' ? uiwin.link.enqueue : null;
  if (!enqueue) {
    const local = linkFailureRecord(name, { code: 'BRIDGE_UNAVAILABLE', message: '当前 UI 没有暴露链路桥接口' });
    if (m.testKey) setLinkTest(m.testKey, 'failed', local.error.message);
    linkHandleResult(local);
    linkRunAfterError(m, local);
    return local;
  }

  let reply;
  let message = '';
  try {
    reply = await enqueue(name, params || {});
  } catch (e) {
    reply = null;
    message = linkErrText(e);
  }
  const requestId = reply && reply.ok === true && reply.requestId !== undefined && reply.requestId !== null ? String(reply.requestId) : '';
  if (!requestId) {
    // A reply without an id could never be matched to its result: it fails now instead of
    // waiting out its whole time-out.
    message = message || (reply && reply.error ? String(reply.error) : '入队失败');
    if (m.testKey) setLinkTest(m.testKey, 'failed', message);
    addLinkLog({ direction: 'UI', level: 'error', message: '入队失败 ' + name + ': ' + message, action: name });
    linkRunAfterError(m, linkFailureRecord(name, { message }));
    return { ok: false, error: message };
  }

  const record = Object.assign({}, m, { action: name, testKey: m.testKey, inputBytes, requestId, registeredAt: Date.now(), timeoutMs: linkTimeoutFor(name, m) });
  addLinkLog({ direction: 'UI', message: '队列已接受 ' + name, action: name, requestId });
  if (m.testKey) setLinkTest(m.testKey, 'running', 'UXP 执行中');
  const early = linkRuntime.early;
  if (early && Object.prototype.hasOwnProperty.call(early, requestId)) {
    const kept = early[requestId];
    delete early[requestId];
    addLinkLog({ direction: 'UXP → UI', message: name + ' · 回执比登记先到，已补上', action: name, requestId });
    linkSettle(record, kept.result);
  } else {
    linkRuntime.pending[requestId] = record;
    linkEnsureSweeper();
  }
  return reply;
}

// The promise form for callers that want the action's own outcome: {ok, data} or {ok, error};
// a failure the plug-in coded also carries that code, so callers can tell refusals apart.
function linkOnce(action, params) {
  return new Promise((resolve) => {
    let done = false;
    const settle = (v) => { if (!done) { done = true; resolve(v); } };
    const codeOf = (result) => { const e = result && result.error; return e && typeof e === 'object' && e.code !== undefined && e.code !== null && e.code !== '' ? String(e.code) : undefined; };
    linkQueue(action, params, {
      after: (data) => settle({ ok: true, data }),
      afterError: (result) => { const code = codeOf(result); settle(code ? { ok: false, error: linkResultMessage(result), code } : { ok: false, error: linkResultMessage(result) }); },
    }).then((reply) => {
      if (!reply || reply.ok !== true) settle({ ok: false, error: (reply && reply.error && typeof reply.error === 'string' ? reply.error : '') || '入队失败' });
    }, (e) => settle({ ok: false, error: linkErrText(e) }));
  });
}

function linkGivenUpAt(id) {
  const t = linkRuntime.timedOut;
  if (!t || !Object.prototype.hasOwnProperty.call(t, id)) return 0;
  if (Date.now() - t[id] > LINK_GIVEN_UP_MS) { delete t[id]; return 0; }
  return t[id];
}

function linkHandleResult(input) {
  if (!input || typeof input !== 'object' || input.requestId === undefined || input.requestId === null || input.requestId === '') return;
  const result = Object.assign({}, input);
  if ('error' in result) result.error = normalizePsError(result.error);
  const id = String(result.requestId);
  const pending = linkRuntime.pending;
  const record = pending && Object.prototype.hasOwnProperty.call(pending, id) ? pending[id] : null;
  if (record) delete pending[id];
  const late = !record && linkGivenUpAt(id) > 0;
  const ok = result.success === true;
  const action = result.action !== undefined && result.action !== null && result.action !== '' ? String(result.action) : (record ? record.action : '');

  if (!(record && record.quiet && ok)) {
    // The plug-in stamps in milliseconds or in ISO text.
    const stamp = (v) => {
      if (v === undefined || v === null || v === '') return null;
      const n = typeof v === 'string' && !/^\d+(\.\d+)?$/.test(v) ? Date.parse(v) : Number(v);
      return Number.isFinite(n) ? n : null;
    };
    const started = stamp(result.startedAt), finished = stamp(result.finishedAt);
    addLinkLog({
      direction: 'UXP → UI',
      level: late ? 'warn' : (ok ? 'success' : 'error'),
      message: action + ' · ' + linkResultMessage(result) + (late ? LINK_LATE_NOTE : ''),
      requestId: id,
      action,
      duration: started !== null && finished !== null ? finished - started : 0,
      inputBytes: record ? record.inputBytes : 0,
      outputBytes: linkSize(result.data),
    });
  }
  if (ok && result.data !== undefined && result.data !== null && LINK_CAPTURE_ACTIONS.includes(action)) {
    linkRuntime.capture = result.data;
    addLinkLog({ direction: 'UI', level: 'success', message: '已保存最近一次抓取图，可用于传回和生成', action, requestId: id });
  }
  if (ok && action === 'ps.layer.place') linkRuntime.lastRequest = id;

  if (record) { linkSettle(record, result); return; }
  if (late || !id.startsWith('link-')) { refreshLinkDynamicInPlace(); return; }
  // The enqueue reply may still be on its way: keep the result for its registration.
  linkSweep();
  if (!linkRuntime.early) linkRuntime.early = {};
  linkRuntime.early[id] = { result, at: Date.now() };
  linkEnsureSweeper();
  refreshLinkDynamicInPlace();
}

function linkSweep() {
  const now = Date.now();
  const early = linkRuntime.early;
  if (early) for (const id of Object.keys(early)) if (now - early[id].at > LINK_EARLY_MS) delete early[id];
  if (!linkRuntime.timedOut) linkRuntime.timedOut = {};
  const given = linkRuntime.timedOut;
  for (const id of Object.keys(given)) if (now - given[id] > LINK_GIVEN_UP_MS) delete given[id];

  const pending = linkRuntime.pending;
  const queued = Array.isArray(linkRuntime.queuedIds) ? linkRuntime.queuedIds : [];
  for (const id of Object.keys(pending)) {
    const rec = pending[id];
    if (!rec) { delete pending[id]; continue; }
    const age = now - rec.registeredAt;
    // "Undelivered" needs a queue listing read after the request was registered: an older
    // listing cannot say whether the plug-in has fetched it since.
    const offline = age >= LINK_NOT_CONNECTED_MS && age < rec.timeoutMs && LINK_FAIL_FAST_WHEN_OFFLINE.includes(rec.action)
      && !linkRuntime.connected && Number(linkRuntime.queuedIdsAt) >= rec.registeredAt && queued.includes(id);
    const timedOut = age >= rec.timeoutMs;
    if (!offline && !timedOut) continue;
    delete pending[id];
    given[id] = now;
    const error = offline
      ? { code: 'BRIDGE_DISCONNECTED', message: 'Photoshop 联动插件没连上（' + Math.floor(age / 1000) + ' 秒没来取这一步）。在 PS 里打开画匣插件面板（窗口 → 扩展功能），连上后再点一次' }
      : { code: 'BRIDGE_RESULT_TIMEOUT', message: 'Photoshop 那边 ' + Math.round(rec.timeoutMs / 1000) + ' 秒没回话（插件可能断了或 PS 正忙），这一步按失败处理' };
    addLinkLog({ direction: 'UI', level: 'error', message: rec.action + (offline ? ' · 插件没连上，没送到' : ' · 等回执超时'), action: rec.action, requestId: id });
    linkSettle(rec, { requestId: id, action: rec.action, success: false, error });
  }
  const left = Object.keys(pending).length + (early ? Object.keys(early).length : 0);
  if (!left && linkRuntime.sweeper) { clearInterval(linkRuntime.sweeper); linkRuntime.sweeper = 0; }
}

function linkAnnouncedActions(list) {
  const out = [];
  for (const entry of list) {
    let name = '', label = '';
    if (Array.isArray(entry)) { name = entry[0]; label = entry[1]; }
    else if (entry && typeof entry === 'object') { name = entry.name || entry.action; label = entry.label; }
    name = name === undefined || name === null ? '' : String(name).trim();
    if (!name) continue;
    out.push([name, linkActionMeta(name, label ? String(label) : linkLabelOf(name)).label]);
  }
  return out;
}

function linkHandleEvent(event) {
  if (!event || typeof event !== 'object') return;
  if (event.type === 'ready') {
    linkRuntime.connected = true;
    linkSeenConnected = true;
    linkRuntime.bridgeVersion = event.bridgeVersion ? String(event.bridgeVersion) : '';
    linkCallOptional('checkBridgeVersion', linkRuntime.bridgeVersion);
    linkCallOptional('bridgeUpdateCheck', linkRuntime.bridgeVersion);
    // The watchdog's disconnection card must not outlive the plug-in's return.
    try {
      if (typeof bridgeDownCard !== 'undefined' && bridgeDownCard && typeof bridgeDownCard.close === 'function') bridgeDownCard.close();
    } catch (_) {}
    if (Array.isArray(event.actions) && event.actions.length) { linkRuntime.actions = linkAnnouncedActions(event.actions); linkRuntime.announcedActions = true; }
    addLinkLog({ direction: 'UXP → UI', level: 'success', message: 'UXP 已连接' + (linkRuntime.bridgeVersion ? ' · ' + linkRuntime.bridgeVersion : '') });
    refreshLinkStatusInPlace();
    refreshLinkActionsInPlace();
  } else if (event.type === 'status') {
    linkRuntime.connected = event.connected !== false;
    if (linkRuntime.connected) linkSeenConnected = true;
    else linkRuntime.waitingPs = false;
    addLinkLog({ direction: 'UXP → UI', message: event.message ? String(event.message) : '桥状态更新', action: event.action, requestId: event.requestId });
    refreshLinkStatusInPlace();
  } else if (event.type === 'log') {
    if (event.pollLagMs !== undefined && event.pollLagMs !== null) {
      linkRuntime.pollLag = { at: Date.now(), lagMs: Number(event.pollLagMs) || 0, pollMs: event.pollMs, visibility: event.visibility };
    }
    addLinkLog({ direction: 'UXP → UI', level: event.level ? String(event.level) : 'info', message: event.message === undefined || event.message === null ? '' : String(event.message) });
  }
}

// ── Link panels of the detail card (built by the debug area; updated here in place) ──
function linkShownPanel(selector) {
  // Looked for inside the detail card first: every log line asks, and a query from the
  // document through '#detail …' reads the whole page.
  const detail = document.getElementById('detail');
  const node = (detail && detail.querySelector(':scope ' + selector)) || document.querySelector(selector);
  return node && node.isConnected ? node : null;
}
function linkLogListEl() {
  return linkShownPanel('.link-panel[data-log-zone] [data-log-list]');
}
function linkZoneNow() { return typeof zoneSel === 'number' ? zoneSel : 0; }

function refreshLinkStatusInPlace() {
  const zone = linkZoneNow();
  const panel = linkShownPanel('.link-panel[data-link-zone="' + zone + '"]');
  if (!panel) return;
  const rt = linkRuntime;
  const test = rt.tests[LINK_ZONE_TESTS[zone]] || { status: 'idle' };
  const text = rt.connected && rt.background ? 'UXP 已连接 · PS 在后台'
    : rt.connected ? 'UXP 已连接'
    : rt.waitingPs ? '等 Photoshop 回来（可能开着液化 / Camera Raw 之类的窗口）'
    : '等待 UXP 连接';
  const state = panel.querySelector('.link-state');
  if (state) {
    state.classList.toggle('ok', !!rt.connected && test.status !== 'failed');
    state.classList.toggle('error', test.status === 'failed');
  }
  const conn = panel.querySelector('[data-link-connection]');
  if (conn) conn.textContent = text;
  const status = panel.querySelector('[data-link-test-status]');
  if (status) {
    status.textContent = linkStatusText(test);
    status.title = test.message || '';
  }
}

// The control panel's inputs, as the parameters of one action.
function linkControlParams(name) {
  const f = linkRuntime.form || {};
  const params = {};
  const id = (v) => { const s = String(v == null ? '' : v).trim(); return s === '' ? undefined : (/^\d+$/.test(s) ? Number(s) : s); };
  if (id(f.docId) !== undefined) params.docId = id(f.docId);
  if (id(f.layerId) !== undefined) params.layerId = id(f.layerId);
  if (id(f.channelId) !== undefined) params.channelId = id(f.channelId);
  if (/layer\.(create|rename|place)/.test(name)) params.name = f.layerName;
  if (name === 'ps.layer.opacity') params.opacity = Math.max(0, Math.min(100, Number(f.opacity) || 0));
  if (/visibility$/i.test(name) || name === 'conversationLayerVisibility') params.visible = f.visible !== false;
  if (/marquee|Marquee/.test(name)) params.aspect = f.aspect;
  if (name === 'ps.group.create') {
    params.name = f.groupName;
    const ids = String(f.groupIds || '').split(/[\s,，]+/).map(id).filter((v) => v !== undefined);
    if (ids.length) params.layerIds = ids;
  }
  if (name === 'ps.doc.export' && String(f.exportPath || '').trim()) params.path = String(f.exportPath).trim();
  if (LINK_CAPTURE_ACTIONS.includes(name)) params.fullCanvasIfNoSelection = !!linkRuntime.autoFullCanvas;
  if (/^ps\.layer\.place/.test(name)) {
    const image = linkRuntime.generated || linkRuntime.capture;
    const b64 = image && typeof image === 'object' ? image.imageBase64 : '';
    if (b64) params.imageBase64 = b64;
  }
  return params;
}

function linkActionRowHtml(entry) {
  const name = Array.isArray(entry) ? String(entry[0]) : String(entry && entry.name || '');
  const meta = linkActionMeta(name, Array.isArray(entry) ? entry[1] : name);
  const row = el('div', 'link-action-row');
  row.dataset.linkAction = name;
  const head = el('div', 'link-action-head', row);
  el('span', 'link-action-label', head, meta.label);
  el('code', 'link-action-name', head, name);
  const run = el('button', 'settings-btn link-action-run', head, '执行');
  run.type = 'button';
  run.addEventListener('click', () => { linkQueue(name, linkControlParams(name), { testKey: 'control' }); });
  el('div', 'link-action-help', row, '做什么：' + meta.what);
  el('div', 'link-action-help', row, '前置：' + meta.requires);
  el('div', 'link-action-help', row, '参数：' + meta.params);
  return row;
}

function refreshLinkActionsInPlace() {
  const list = linkShownPanel('.link-panel[data-link-zone="3"] .link-action-list');
  if (!list) return;
  const text = JSON.stringify(linkRuntime.actions);
  if (list.dataset.linkActions === text) return;
  const top = list.scrollTop;
  list.textContent = '';
  for (const entry of linkRuntime.actions) list.appendChild(linkActionRowHtml(entry));
  list.dataset.linkActions = text;
  list.scrollTop = top;
}

function linkThumb(parent, image) {
  const src = typeof linkImageSrc === 'function' ? linkImageSrc(image) : '';
  if (!src) return;
  const img = el('img', 'link-thumb', parent);
  img.alt = '';
  img.src = src;
}
function refreshLinkDynamicInPlace() {
  const zone = linkZoneNow();
  const box = linkShownPanel('.link-panel[data-link-zone="' + zone + '"] [data-link-dynamic]');
  if (!box) return;
  const rt = linkRuntime;
  box.textContent = '';
  const size = (d) => (d && typeof d === 'object' && d.width ? d.width + '×' + d.height : '—');
  if (zone === 0) {
    el('div', 'link-dyn-line', box, '最近图片：' + size(rt.capture));
  } else if (zone === 1) {
    linkThumb(box, rt.generated || rt.capture);
    el('div', 'link-dyn-line', box, '输入来源：' + (rt.generated ? '生成占位图' : rt.capture ? '最近抓取图' : '固定占位图'));
  } else if (zone === 2) {
    linkThumb(box, rt.generated);
  }
}

function logEntryHtml(entry) {
  const e = entry || {};
  const level = e.level === 'error' || e.level === 'warn' ? 'error' : e.level === 'success' ? 'success' : '';
  const row = el('div', 'link-log-row' + (level ? ' ' + level : ''));
  const head = el('div', 'link-log-head', row);
  el('span', 'link-log-where', head, (e.direction || 'UI') + (e.action ? ' · ' + e.action : ''));
  const at = String(e.at || '');
  el('span', 'link-log-time', head, at.length >= 19 ? at.slice(11, 19) : at);
  el('div', 'link-log-msg', row, e.message || '');
  return row;
}

function refreshLogDetailInPlace(view) {
  if (view === 0 || view === 1) linkLogView = view;
  const list = linkLogListEl();
  if (!list) return;
  const panel = list.closest('.link-panel') || document;
  const shown = linkRuntime.logs.filter((e) => linkLogView === 0 || (e.direction && e.direction !== 'UI')).reverse();
  const count = panel.querySelector('[data-log-count]');
  if (count) count.textContent = shown.length + ' 条';
  panel.querySelectorAll('[data-log-show]').forEach((b) => b.setAttribute('aria-pressed', Number(b.getAttribute('data-log-show')) === linkLogView ? 'true' : 'false'));
  const top = list.scrollTop;
  list.textContent = '';
  if (!shown.length) {
    const empty = el('div', 'link-log-empty', list);
    el('div', 'link-log-empty-title', empty, '暂无日志');
    el('div', 'link-log-empty-sub', empty, '等待链路事件');
  } else {
    for (const e of shown) list.appendChild(logEntryHtml(e));
  }
  list.scrollTop = top;
}

// Results and plug-in events arrive from the first moment the page exists.
if (window.uiwin && uiwin.link) {
  try { uiwin.link.onResult(linkHandleResult); } catch (e) { console.error('[link] 结果订阅失败', e); }
  try { uiwin.link.onEvent(linkHandleEvent); } catch (e) { console.error('[link] 事件订阅失败', e); }
}

// ═══ Bridge watchdog, the plug-in's version and its automatic update ═══════════════

const BRIDGE_CHECK_MS = 5000;
const BRIDGE_SILENT_MS = 12000;
const BRIDGE_THROTTLED_MS = 150000;
const BRIDGE_LAG_FRESH_MS = 180000;
const BRIDGE_PAUSE_NOTICE_MS = 600000;
const BRIDGE_PANEL_HINT_AFTER_MS = 20000;
const BRIDGE_PS_CHECK_MS = 10000;
const BRIDGE_MIN_VERSION = '1.9.4';
const BRIDGE_AUTO_POLL_MS = 10000;
const BRIDGE_AUTO_START_MS = 6000;
const BRIDGE_AUTO_FAIL_KEY = 'lumivander.k4.bridge.autoUpdateFailed.v1';
const BRIDGE_SETUP_LOCAL_KEY = 'lumivander.k4.setup.local.v1';

let bridgeWasAlive = false;
let bridgeDownReported = false;
let bridgePausedSince = 0;
let bridgeDownCard = null;
let bridgeNotSeenSince = 0;
let bridgePsCheckedAt = 0;
let bridgePsRunning = false;
let bridgePanelCard = null;
let bridgePanelHinted = false;
let bridgePanelChecking = false;
let bridgeOutdatedWarned = '';
let bridgeTelemetryAlive = null;

let bridgeUpdateCard = null;
let bridgeUpdateFor = '';
let bridgeUpdatePair = null;
let refUpdateWarnedFor = '';
const bridgeAuto = { phase: '', busy: false, timer: 0, error: '', started: false, plugin: '' };

function bridgeErr() { return window.ERR && typeof ERR.report === 'function' ? ERR : null; }
function bridgePs() { return window.uiwin && uiwin.photoshop ? uiwin.photoshop : null; }
function bridgeAppVersion() { return window.K4_VERSION && K4_VERSION.app ? String(K4_VERSION.app) : ''; }

// Only the three leading numbers count, as the plug-in and the program write them:
// "1.9.4-beta" is 1.9.4, and "1.10.0" is above "1.9.4".
function bridgeVersionParts(v) {
  const m = /^\s*(\d+)\.(\d+)\.(\d+)/.exec(v === undefined || v === null ? '' : String(v));
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}
function bridgeVersionValid(v) { return !!bridgeVersionParts(v); }
function bridgeVersionLess(a, b) {
  const x = bridgeVersionParts(a);
  const y = bridgeVersionParts(b);
  if (!x || !y) return false;
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i];
  return false;
}

function bridgeRefreshStatus() { try { refreshLinkStatusInPlace(); } catch (_) {} }
function bridgeCardUp(card) { return !!(card && (!card.el || card.el.isConnected !== false)); }
function bridgeClose(card) { try { if (card && typeof card.close === 'function') card.close(); } catch (_) {} }

// Whether the plug-in counts as there, from the back end's bridge record: a poll within the
// silent limit (longer while Photoshop throttles it), unless the plug-in has said goodbye (a
// "status" event with connected false) or its session was renewed since its last "ready". A
// poll from before the goodbye is no sign of life: counting it kept a closed panel connected
// for 12 s, and a capture asked for meanwhile waited on it instead of failing at once.
function bridgeLiveness(bridge, now) {
  const last = bridge && bridge.lastPollAt ? Date.parse(bridge.lastPollAt) || 0 : 0;
  const lag = linkRuntime.pollLag;
  const throttled = !!(lag && lag.lagMs > 1000 && now - lag.at < BRIDGE_LAG_FRESH_MS);
  const gone = !!bridge && bridge.connected === false;
  const alive = !gone && last !== 0 && now - last < (throttled ? BRIDGE_THROTTLED_MS : BRIDGE_SILENT_MS);
  return { last, throttled, gone, alive };
}

async function checkBridgeAlive() {
  let st;
  // The listing tells what was queued when it was asked for, not when its answer came: a
  // request registered while the answer travelled is not in it, and an answer that comes after
  // a newer listing's never replaces it.
  const asked = Date.now();
  try { st = await uiwin.link.status(); } catch (_) { return; }
  if (!st || typeof st !== 'object') return;
  const now = Date.now();
  if (Array.isArray(st.queuedIds) && asked >= (Number(linkRuntime.queuedIdsAt) || 0)) {
    linkRuntime.queuedIds = st.queuedIds.map(String);
    linkRuntime.queuedIdsAt = asked;
  }
  const bridge = st.bridge && typeof st.bridge === 'object' ? st.bridge : {};
  const { last, throttled, gone, alive } = bridgeLiveness(bridge, now);
  const lag = linkRuntime.pollLag;
  linkRuntime.connected = alive;
  if (alive !== bridgeTelemetryAlive) {
    bridgeTelemetryAlive = alive;
    try { if (window.K4Telemetry && typeof K4Telemetry.bridge === 'function') K4Telemetry.bridge(alive); } catch (_) {}
  }
  linkRuntime.background = alive && throttled && now - last >= BRIDGE_SILENT_MS;
  if (alive && bridge.bridgeVersion) {
    linkRuntime.bridgeVersion = String(bridge.bridgeVersion);
    checkBridgeVersion(linkRuntime.bridgeVersion);
  }
  const err = bridgeErr();
  if (alive) {
    bridgePausedSince = 0;
    linkRuntime.waitingPs = false;
    if (bridgeDownReported || bridgeCardUp(bridgeDownCard)) {
      bridgeClose(bridgeDownCard);
      bridgeDownCard = null;
      bridgeDownReported = false;
      if (err) err.report('BRIDGE_RECONNECTED', { message: 'Photoshop 插件又连上了' });
    }
    bridgeWasAlive = true;
    linkSeenConnected = true;
    bridgeNotSeenSince = 0;
    bridgePanelHinted = false;
    if (err && typeof err.resolve === 'function') err.resolve('bridge-offline');
    bridgeRefreshStatus();
    return;
  }
  if (!bridgeWasAlive) { bridgePanelHintCheck(false); return; }
  if (bridgeDownReported) return;
  if (!bridgePausedSince) {
    // Photoshop pauses the plug-in while Liquify or Camera Raw is open: wait quietly first. A
    // plug-in that said goodbye is not paused, and the panel does not say it waits for Photoshop.
    bridgePausedSince = now;
    linkRuntime.waitingPs = !gone;
    bridgeRefreshStatus();
    return;
  }
  if (now - bridgePausedSince < BRIDGE_PAUSE_NOTICE_MS) return;
  bridgeDownReported = true;
  const s = last ? Math.floor((now - last) / 1000) : 0;
  const n = typeof aiActiveCount === 'function' ? Number(aiActiveCount()) || 0 : 0;
  const message = n > 0
    ? 'Photoshop 插件 ' + s + ' 秒没有响应了，还有 ' + n + ' 个任务在等它（任务没取消，插件回来会接着做；不想等了就在任务卡上取消）'
    : '桥有 ' + s + ' 秒没有任何响应了';
  const context = { '最后一次响应': last ? s + ' 秒前' : '从来没有过', '在跑的任务': n };
  if (lag && lag.lagMs > 0) {
    context['插件上次被拖慢'] = Math.round(lag.lagMs / 1000) + ' 秒' + (now - lag.at < 24000 ? '（刚发生）' : '（较久以前）');
    if (lag.visibility) context['它自报的可见性'] = String(lag.visibility);
  } else {
    context['插件自报拖慢'] = '没有 —— 更像面板被关掉/退出了';
  }
  context['已经等了'] = Math.round((now - bridgePausedSince) / 60000) + ' 分钟';
  bridgeDownCard = err ? err.report('BRIDGE_DISCONNECTED', { message, context }) : null;
}

async function bridgePanelHintCheck(force) {
  const err = bridgeErr();
  if (linkRuntime.connected || bridgePanelChecking || !err) return;
  const now = Date.now();
  if (!bridgeNotSeenSince) bridgeNotSeenSince = now;
  if (!force && (now - bridgeNotSeenSince < BRIDGE_PANEL_HINT_AFTER_MS || bridgePanelHinted)) return;
  if (bridgeCardUp(bridgePanelCard)) return;
  const ps = bridgePs();
  bridgePanelChecking = true;
  try {
    if (force || now - bridgePsCheckedAt >= BRIDGE_PS_CHECK_MS) {
      bridgePsCheckedAt = now;
      let r = null;
      try { r = ps && typeof ps.running === 'function' ? await ps.running() : null; } catch (_) { r = null; }
      bridgePsRunning = !!(r && r.ok === true && r.running === true);
    }
    if (!bridgePsRunning || linkRuntime.connected) return;
    bridgePanelCard = err.report('BRIDGE_PANEL_CLOSED', {
      message: 'Photoshop 已经开着，可画匣的插件面板没打开，所以抓不到图。在 PS 菜单「增效工具」→「晴岚画匣 K4 连接 PS 插件工具」打开它就好。',
      context: { Photoshop: '开着', '画匣插件': '这次开软件以来还没连上过' },
      resolveKey: 'bridge-offline',
    });
    bridgePanelHinted = true;
    console.log('PS 开着但插件没连上 ⇒ 提醒打开插件面板' + (force ? '（抓图时）' : ''));
  } finally {
    bridgePanelChecking = false;
  }
}

function bridgeOpenSetup() {
  if (window.K4Setup && typeof K4Setup.open === 'function') {
    Promise.resolve().then(() => K4Setup.open()).catch((e) => {
      const err = bridgeErr();
      if (err) err.report('UI_ACTION_FAILED', { message: '打不开安装插件的页面：' + linkErrText(e) });
    });
    return true;
  }
  const err = bridgeErr();
  if (err) err.report('UI_ACTION_FAILED', { message: '这个环境打不开安装插件的页面。请照详情里的「手动更新」做。' });
  return false;
}

async function checkBridgeVersion(version) {
  const v = String(version === undefined || version === null ? '' : version).trim();
  if (!bridgeVersionValid(v) || !bridgeVersionLess(v, BRIDGE_MIN_VERSION) || v === bridgeOutdatedWarned) return;
  bridgeOutdatedWarned = v;
  const ps = bridgePs();
  let copies = null;
  try {
    const r = ps && typeof ps.bridgeCopies === 'function' ? await ps.bridgeCopies() : null;
    if (r && r.ok === true && Array.isArray(r.copies)) copies = r.copies;
  } catch (_) { copies = null; }
  const old = (c) => !!c.legacy || !bridgeVersionValid(c.version) || bridgeVersionLess(c.version, BRIDGE_MIN_VERSION);
  let message;
  if (copies && copies.length >= 2) {
    message = '这台电脑上找到 ' + copies.length + ' 份 PS 联动插件，Photoshop 现在用的是旧的 ' + v + ' 那份 —— 重装只会更新其中一份，所以一直是旧的。先保存并关掉 Photoshop，把详情里标「旧」的那几个文件夹删掉（或挪到别处），再点「去重新安装」。';
  } else if (copies && copies.length === 1 && !old(copies[0])) {
    message = '插件文件已经是 ' + copies[0].version + ' 了，但 Photoshop 用的还是 ' + v + '。先把 Photoshop 完全关掉再打开；还是旧的话，PS 可能从别的位置加载了一份旧插件，点「去重新安装」核对装到了哪个 Photoshop。';
  } else {
    message = '现在装的 PS 联动插件是 ' + v + '，这一版软件需要 ' + BRIDGE_MIN_VERSION + ' 以上。先保存并关掉 Photoshop，再点「去重新安装」。';
  }
  const context = {};
  if (copies && !copies.length) context['插件副本'] = '一份都没找到（PS 可能装在找不到的位置）';
  (copies || []).forEach((c, i) => {
    context['插件副本 ' + (i + 1)] = (old(c) ? '【旧】' : '') + (c.version ? String(c.version) : '版本未知') + (c.legacy ? '（老插件）' : '') +
      ' · ' + String(c.path || '') + (c.photoshopRunning ? ' · 这个 Photoshop 正开着' : '') + (c.where === 'adobe-external' ? ' · 从 Adobe 插件管理装的' : '');
  });
  const err = bridgeErr();
  if (!err) return;
  err.report('UXP_BRIDGE_OUTDATED', {
    message,
    context,
    actions: [
      { key: 'reinstall', label: '去重新安装', primary: true, run: bridgeOpenSetup },
      { key: 'later', label: '稍后', run: () => {} },
    ],
  });
}

function bridgeUpdateNeeded() { return bridgeUpdatePair ? { plugin: bridgeUpdatePair.plugin, app: bridgeUpdatePair.app } : null; }
function bridgeAnnounce() {
  try { window.dispatchEvent(new CustomEvent('lumivander:bridge-update', { detail: bridgeUpdateNeeded() })); } catch (_) {}
}

function bridgeUpdateClose() {
  const had = !!bridgeUpdatePair;
  bridgeClose(bridgeUpdateCard);
  bridgeUpdateCard = null;
  bridgeUpdateFor = '';
  bridgeUpdatePair = null;
  if (had) bridgeAnnounce();
  return had;
}

function bridgeUpdateShow(plugin, app) {
  const phase = bridgeAuto.phase;
  const key = plugin + '>' + app + '|' + phase;
  if (key === bridgeUpdateFor && bridgeCardUp(bridgeUpdateCard)) return;
  const wasUp = !!bridgeUpdatePair;
  bridgeClose(bridgeUpdateCard);
  bridgeUpdateFor = key;
  bridgeUpdatePair = { plugin, app };
  const shown = plugin || '旧版';
  const head = 'PS 里的联动插件是 ' + shown + '，软件是 ' + app + '。';
  const oneClick = { key: 'update', label: '一键更新', primary: true, run: () => {
    bridgeAutoUpdate('manual').then((r) => { if (r === 'unsupported' || r === 'none' || r === 'error') bridgeOpenSetup(); });
  } };
  const openSetup = { key: 'setup', label: '打开安装页', run: bridgeOpenSetup };
  let message;
  let actions;
  if (phase === 'waiting') {
    message = head + '先保存并关掉 Photoshop，软件会自己把插件装好，不用点别的。';
    actions = [openSetup];
  } else if (phase === 'installing') {
    message = '正在把 PS 联动插件更新到 ' + app + ' …… 弹出确认框点「确认」；Windows 再问「是否允许更改」点「是」。';
    actions = [];
  } else if (phase === 'failed') {
    message = '插件没能自动更新：' + (bridgeAuto.error || '原因不明') + '。先关掉 Photoshop 再点「一键更新」重试，还不行照详情里的「手动更新」做。';
    actions = [oneClick];
  } else if (phase === 'done' || phase === 'restart' || phase === 'current') {
    message = '插件文件已经是 ' + app + ' 了，Photoshop 用的还是 ' + shown + '。把 Photoshop 完全关掉再打开；还是旧的点「打开安装页」核对装到了哪个 PS。';
    actions = [openSetup];
  } else {
    message = head + '点「一键更新」：先保存并关掉 Photoshop，装好后再打开 PS。';
    actions = [oneClick];
  }
  const context = {
    '插件版本': plugin || '（PS 没开，读的插件文件）',
    '软件版本': app,
    '手动更新': '设置 → Photoshop → 重新安装插件（要先关掉 Photoshop）；装完打开 PS，在「增效工具」里打开晴岚画匣面板。一键更新失败时照这个做。',
  };
  if (phase === 'failed') context['没装上的原因'] = bridgeAuto.error || '原因不明';
  const err = bridgeErr();
  bridgeUpdateCard = err ? err.report('UXP_BRIDGE_UPDATE_NEEDED', { message, context, actions, persistent: true }) : null;
  if (!wasUp) bridgeAnnounce();
}

function bridgeUpdateCheck(version) {
  const plugin = String(version === undefined || version === null ? '' : version).trim();
  const app = bridgeAppVersion();
  const needed = bridgeVersionValid(plugin) && bridgeVersionValid(app) && bridgeVersionLess(plugin, app);
  if (!needed) {
    if (bridgeUpdateClose()) console.log('插件已是 ' + plugin + '，更新提醒已收起');
    const err = bridgeErr();
    if (bridgeVersionValid(plugin) && err && typeof err.resolve === 'function') err.resolve('uxp-install-blocked');
    return;
  }
  bridgeUpdateShow(plugin, app);
  if (!bridgeAuto.started) bridgeAutoUpdate('ready');
}

function bridgeAutoSet(phase, reason) {
  bridgeAuto.phase = phase;
  bridgeAuto.error = reason || '';
  const app = bridgeAppVersion();
  if (phase === 'done' || phase === 'current') {
    bridgeUpdateClose();
    const err = bridgeErr();
    if (err && typeof err.resolve === 'function') err.resolve('uxp-install-blocked');
    const text = phase === 'done' ? 'PS 联动插件已自动更新到 ' + app + '，打开 Photoshop 就是新的' : 'PS 联动插件已经是 ' + app + ' 了，打开 Photoshop 就是新的';
    try { if (window.UI && typeof UI.toast === 'function') UI.toast(text, 'ok', 5000); } catch (_) {}
    return;
  }
  const plugin = bridgeUpdatePair ? bridgeUpdatePair.plugin : (bridgeAuto.plugin || linkRuntime.bridgeVersion || '');
  bridgeUpdateShow(plugin, app);
}

function bridgeAutoReason(reply) {
  const r = reply && typeof reply === 'object' ? reply : {};
  const raw = typeof r.error === 'string' ? r.error : '';
  if (r.cancelled || raw.startsWith('UXP_ELEVATION_CANCELLED') || raw.startsWith('UXP_CONFIRMATION_REQUIRED')) return '「是否允许更改」那一步点了否（或者取消了）';
  const code = (raw.split(':')[0] || '').trim() || 'UXP_INSTALL_FAILED';
  const texts = {
    UXP_PERMISSION_REQUIRED: '没有权限写 Photoshop 的插件文件夹',
    UXP_ELEVATION_FAILED: '没拿到管理员权限',
    UXP_TARGET_CONFLICT: 'PS 插件文件夹里同名的那份不是晴岚画匣的插件',
    UXP_PROCESS_CHECK_FAILED: '查不了 Photoshop 开没开',
    UXP_PATH_UNSAFE: '插件文件夹是个快捷方式 / 链接，不敢往里写',
    UXP_PACKAGE_INVALID: '软件自带的插件文件不完整，重装一次软件',
    UXP_RECOVERY_REQUIRED: '装到一半出错，旧插件没能放回去',
  };
  const detail = r.detail ? String(r.detail) : (raw.includes(':') ? raw.slice(raw.indexOf(':') + 1).trim() : '');
  return (texts[code] || '安装出错') + '（' + code + (detail ? ' · ' + detail.slice(0, 120) : '') + '）';
}

function bridgeAutoFailRecord() {
  try { const v = JSON.parse(localStorage.getItem(BRIDGE_AUTO_FAIL_KEY) || 'null'); return v && typeof v === 'object' ? v : null; } catch (_) { return null; }
}
function bridgeChosenPhotoshop() {
  try { const v = JSON.parse(localStorage.getItem(BRIDGE_SETUP_LOCAL_KEY) || 'null'); return v && typeof v.photoshopPath === 'string' ? v.photoshopPath : ''; } catch (_) { return ''; }
}

function bridgeAutoLater() {
  if (bridgeAuto.timer) return;
  bridgeAuto.timer = setTimeout(() => { bridgeAuto.timer = 0; bridgeAutoUpdate('poll'); }, BRIDGE_AUTO_POLL_MS);
}

async function bridgeAutoUpdate(reason) {
  const ps = bridgePs();
  if (window.__K4_TUTORIAL__ || !ps || typeof ps.discover !== 'function' || typeof ps.inspect !== 'function' || typeof ps.install !== 'function') return 'unsupported';
  if (bridgeAuto.busy) return 'busy';
  if (bridgeAuto.timer) { clearTimeout(bridgeAuto.timer); bridgeAuto.timer = 0; }
  bridgeAuto.busy = true;
  bridgeAuto.started = true;
  try {
    const chosen = bridgeChosenPhotoshop();
    const found = await ps.discover(chosen);
    const candidates = found && found.ok && Array.isArray(found.candidates) ? found.candidates.slice() : [];
    candidates.sort((a, b) => (b.path === chosen) - (a.path === chosen));
    let running = false;
    let current = false;
    const targets = [];
    for (const c of candidates) {
      const info = await ps.inspect(c);
      if (!info || info.ok !== true) continue;
      if (info.running === true) running = true;
      if (!info.installed) continue;
      if (!bridgeVersionValid(info.installedVersion) || bridgeVersionLess(info.installedVersion, info.packageVersion)) targets.push({ c, info });
      else current = true;
    }
    if (!targets.length) {
      if (current && bridgeUpdatePair && reason !== 'startup') bridgeAutoSet(running ? 'restart' : 'current');
      return 'none';
    }
    const pkg = String(targets[0].info.packageVersion);
    const plugin = linkRuntime.bridgeVersion || String(targets[0].info.installedVersion || '');
    bridgeAuto.plugin = plugin;
    if (reason !== 'manual') {
      const failed = bridgeAutoFailRecord();
      if (failed && failed.version === pkg) { bridgeAutoSet('failed', failed.error); return 'failed'; }
    }
    const wait = () => { bridgeAutoSet('waiting'); bridgeAutoLater(); return 'waiting'; };
    if (running) return wait();
    bridgeAutoSet('installing');
    console.log('自动更新 PS 联动插件 ' + plugin + ' → ' + pkg + '（' + targets.length + ' 个 Photoshop）');
    for (const t of targets) {
      const r = await ps.install(t.c);
      if (r && r.ok === true) continue;
      const code = r && typeof r.error === 'string' ? r.error.split(':')[0] : '';
      if (code === 'UXP_PS_RUNNING' || code === 'UXP_INSTALL_BUSY') return wait();
      const why = bridgeAutoReason(r);
      try { localStorage.setItem(BRIDGE_AUTO_FAIL_KEY, JSON.stringify({ version: pkg, error: why, at: new Date().toISOString() })); } catch (_) {}
      console.log('插件自动更新失败：' + why);
      bridgeAutoSet('failed', why);
      return 'failed';
    }
    try { localStorage.removeItem(BRIDGE_AUTO_FAIL_KEY); } catch (_) {}
    console.log('PS 联动插件已自动更新到 ' + pkg);
    bridgeAutoSet('done');
    return 'done';
  } catch (e) {
    console.log('插件自动更新检查出错：' + linkErrText(e));
    return 'error';
  } finally {
    bridgeAuto.busy = false;
    // The card keeps telling the truth (Photoshop closed, files replaced) on its own.
    if (bridgeUpdatePair) bridgeAutoLater();
  }
}

function refUpdateGate() {
  const pair = bridgeUpdateNeeded();
  if (!pair || refUpdateWarnedFor === pair.plugin) return false;
  refUpdateWarnedFor = pair.plugin;
  const text = 'PS 联动插件是 ' + (pair.plugin || '旧版') + '（软件是 ' + pair.app + '），要先更新，参考图才能正常用：先在 PS 里保存好文件，再关掉 Photoshop，软件会自动把插件装好。这次没抓参考图；实在要用旧插件凑合，再点 / 再按一次。';
  try {
    if (window.UI && typeof UI.notice === 'function') UI.notice({ title: '先更新 PS 插件再用参考图', body: text, level: 'warn' });
    else if (window.UI && typeof UI.toast === 'function') UI.toast(text, 'warn', 8000);
  } catch (_) {}
  return true;
}

window.K4BridgeUpdateNeeded = bridgeUpdateNeeded;
window.K4RefUpdateGate = refUpdateGate;
window.addEventListener('lumivander:bridge-installed', () => { if (bridgeUpdatePair) bridgeAutoUpdate('installed'); });
if (window.uiwin && uiwin.link && typeof uiwin.link.status === 'function') {
  setInterval(checkBridgeAlive, BRIDGE_CHECK_MS);
  // A page that starts while the plug-in is already connected hears no "ready" from it: it asks
  // at once rather than showing the plug-in missing until the first check.
  checkBridgeAlive();
  setTimeout(() => bridgeAutoUpdate('startup'), BRIDGE_AUTO_START_MS);
}

// ═══ Panel collapse and stack parameters ═══════════════════════════════════════════

const STEP = 34;               // per depth of the card and task stacks; the exposed band of a buried card
const MAX_STACK_VISIBLE = 4;   // deeper cards stay in the rotation, marked stack-overflow-hidden
function stackVisibleDepth(count) { return Math.min(Math.max(0, count) - 1, 3); }

const COLLAPSE_LABEL = { collapsed: '展开面板', expanded: '折叠面板' };
let clpSnapshot = null;

function clpCollapsed() { return typeof isCollapsed !== 'undefined' && !!isCollapsed; }
function clpCards() {
  if (typeof cards !== 'undefined' && cards && typeof cards.length === 'number') return Array.from(cards);
  return Array.from(document.querySelectorAll('#stack .block-card'));
}
function clpCurrentCard() { return clpCards()[typeof cur === 'number' ? cur : 0] || null; }

// Every card gets one darkening layer, once: the stack darkens covered cards instead of
// making them transparent.
clpCards().forEach((card) => {
  if (!card.querySelector(':scope > .bc-dim')) el('div', 'bc-dim', card);
});

function clearTransientGlows() {
  document.querySelectorAll('.edgehint, .zone-edgehint, .task-edgehint, .error-edgehint').forEach((n) => {
    n.classList.remove('recoil');
    n.style.opacity = '0';
    n.style.width = '0';
  });
  document.querySelectorAll('.zone-glow, .zone-bright, .task-glow, .task-bright, .error-glow, .error-bright, .detail-glow, .detail-bright').forEach((n) => {
    n.classList.remove('glow');
    n.style.opacity = '0';
    n.style.width = '0';
  });
}

// The stacks visibly draw back into the island: their collapsed style moves them by this.
function prepareExternalCollapseOffset() {
  const anchor = document.querySelector('.anchor');
  if (!anchor) return;
  const target = anchor.getBoundingClientRect().top + 36;
  for (const id of ['tasks', 'errors']) {
    const node = document.getElementById(id);
    if (!node) continue;
    const r = node.getBoundingClientRect();
    if (!(r.width > 0 || r.height > 0 || node.style.top)) continue;
    node.style.setProperty('--collapse-dy', Math.round(target - r.top) + 'px');
  }
}

function updateCollapsePill() {
  const pill = document.getElementById('collapsePill');
  const card = clpCurrentCard();
  const icon = document.getElementById('collapsePillIcon');
  if (icon) {
    const presets = card && card.dataset.card === 'presets';
    if (presets && window.ICON && typeof ICON.set === 'function') ICON.set(icon, 'person', 15);
    else icon.textContent = '';
  }
  const label = document.getElementById('collapsePillLabel');
  if (label) label.textContent = (card && card.dataset.bglabel) || '面板';
  if (pill) pill.setAttribute('aria-hidden', clpCollapsed() ? 'false' : 'true');
}

function clpCommonTail(collapsed) {
  const anchor = document.querySelector('.anchor');
  if (anchor) anchor.classList.toggle('collapsed', collapsed);
  document.body.classList.toggle('ui-collapsed', collapsed);
  if (!collapsed) {
    for (const id of ['tasks', 'errors']) { const n = document.getElementById(id); if (n) n.style.removeProperty('--collapse-dy'); }
  }
  const text = collapsed ? COLLAPSE_LABEL.collapsed : COLLAPSE_LABEL.expanded;
  const toggles = Array.from(document.querySelectorAll('[data-collapse-toggle]'));
  const pillToggle = document.getElementById('collapsePillToggle');
  if (pillToggle) toggles.push(pillToggle);
  for (const b of toggles) {
    b.textContent = '';
    b.dataset.collapsed = collapsed ? 'true' : 'false';
    b.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    b.setAttribute('aria-label', text);
    b.title = text;
  }
  updateCollapsePill();
  if (typeof updateStackPositions === 'function') { try { updateStackPositions(); } catch (_) {} }
}

function clpTakeSnapshot() {
  const zonesEl = document.getElementById('zones');
  const detailEl = document.getElementById('detail');
  return {
    cur: typeof cur === 'number' ? cur : 0,
    zoneOpen: !!(zonesEl && zonesEl.classList.contains('show')),
    detailOpen: !!(detailEl && detailEl.classList.contains('show')),
    zoneSel: typeof zoneSel === 'number' ? zoneSel : 0,
    detailUsed: !!detailUsed,
    detailEditing: !!detailEditing,
    taskPreview: document.querySelector('#tasks .task-preview.show'),
    errorDetails: Array.from(document.querySelectorAll('.error-detail.show')),
  };
}

function restoreCollapseSnapshot() {
  const snap = clpSnapshot;
  clpSnapshot = null;
  collapseSnapshot = null;
  if (!snap) return;
  const list = clpCards();
  // Skipped when the card is gone or now hidden; the rest is restored all the same.
  const hidden = (i) => (typeof cardHidden === 'function' ? cardHidden(i) : false);
  if (Number.isInteger(snap.cur) && snap.cur >= 0 && snap.cur < list.length && !hidden(snap.cur)) cur = snap.cur;
  zoneSel = Number.isInteger(snap.zoneSel) ? snap.zoneSel : 0;
  if (typeof setStack === 'function') setStack();
  const zonesEl = document.getElementById('zones');
  const detailEl = document.getElementById('detail');
  if (zonesEl) zonesEl.classList.remove('closing');
  if (detailEl) detailEl.classList.remove('closing');
  if (typeof selectZone === 'function') selectZone(zoneSel); else dzSelectZone(zoneSel);
  if (snap.zoneOpen || snap.detailOpen) {
    fillZonesNow();
    if (zonesEl) zonesEl.classList.add('show');
    zoneOpen = true;
  } else {
    if (zonesEl) zonesEl.classList.remove('show');
    zoneOpen = false;
  }
  if (detailEl) {
    if (snap.detailOpen) {
      // Its content is still in place: the collapse only hid it.
      detailEl.classList.add('show');
      if (typeof updateDetailBg === 'function') updateDetailBg();
    } else {
      detailEl.classList.remove('show');
    }
  }
  detailUsed = snap.detailUsed;
  detailEditing = snap.detailEditing;
  if (snap.taskPreview && snap.taskPreview.isConnected) {
    snap.taskPreview.classList.add('show');
    if (typeof __pv !== 'undefined') __pv = snap.taskPreview;
  }
  for (const d of snap.errorDetails || []) if (d && d.isConnected) d.classList.add('show');
}

function setCollapsed(next) {
  const want = !!next;
  if (want === clpCollapsed()) return;
  if (want) {
    // Side-screen mode is a permanent full layout.
    if (window.K4SideScreen && typeof K4SideScreen.isActive === 'function' && K4SideScreen.isActive()) return;
    // A collapsed panel hides the error stack, and a decision card locks every other
    // control: collapsing now would leave nothing clickable.
    const errors = document.getElementById('errors');
    if (errors && errors.querySelector(':scope > [data-decision]')) {
      if (window.UI && typeof UI.toast === 'function') UI.toast('有一条要你决定的提示还开着，先处理它，再收起面板', 'warn', 3200);
      return;
    }
    isCollapsed = true;
    clpSnapshot = clpTakeSnapshot();
    collapseSnapshot = clpSnapshot;
    prepareExternalCollapseOffset();
    clearTransientGlows();
    // Collapse is the one action that overrides the pins.
    zonesUnpin();
    closeAll();
    if (typeof clearPreview === 'function') { try { clearPreview(); } catch (_) {} }
    clpCommonTail(true);
  } else {
    isCollapsed = false;
    // A fast unfold must not be torn down by the collapse's pending close.
    if (zoneCloseTimer) { clearTimeout(zoneCloseTimer); zoneCloseTimer = null; }
    if (allCloseTimer) { clearTimeout(allCloseTimer); allCloseTimer = null; }
    const zonesEl = document.getElementById('zones');
    const detailEl = document.getElementById('detail');
    if (zonesEl) zonesEl.classList.remove('closing');
    if (detailEl) detailEl.classList.remove('closing');
    if (zonesEl) zonesEl.querySelectorAll('.zone-edgehint').forEach((n) => { n.style.opacity = '0'; n.style.width = '0'; });
    clearTransientGlows();
    clpCommonTail(false);
    restoreCollapseSnapshot();
  }
}
function expandPanel() { setCollapsed(false); }
function toggleCollapsed() { setCollapsed(!clpCollapsed()); }

(function clpWire() {
  // Rectangles read mid-transition are wrong: place the stacks again when the card stack settles.
  const stackEl = document.getElementById('stack');
  if (stackEl) {
    stackEl.addEventListener('transitionend', (e) => {
      if (e.propertyName === 'transform' && typeof updateStackPositions === 'function') { try { updateStackPositions(); } catch (_) {} }
    });
  }
  document.addEventListener('click', (e) => {
    const t = e.target && e.target.closest ? e.target.closest('[data-collapse-toggle], #collapsePillToggle') : null;
    if (!t) return;
    e.preventDefault();
    e.stopPropagation();
    if (t.id === 'collapsePillToggle') setCollapsed(false); else toggleCollapsed();
  }, true);
})();
