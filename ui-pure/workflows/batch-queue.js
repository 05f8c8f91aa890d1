/* K4BatchQueue — the photo batch queue ("照片批处理"): each item freezes its own photo, region,
 * references and settings when it is added, survives restarts in the per-account store, and is
 * run later, one after another, each back into its own document. Keys stay in memory only. */
(function (root) {
  'use strict';

  const MAX_ITEMS = 50;
  const T = Object.freeze({
    busy: '当前批处理操作尚未结束', full: '每个批处理队列最多保留 ' + MAX_ITEMS + ' 项', presetGone: '所选预设已不存在',
    noSnapshot: '缺少原文档或区域快照', noImage: '抓图回执缺少图像，请重新抓取', removed: '批处理条目已移除',
    running: '批处理正在执行', nothing: '没有待运行条目；失败项需先核对原任务后重新排队', stopped: '批处理已停止，未执行项目仍保留',
    metaOnly: '此项只有元数据，请重新抓取', imagesGone: '此项图片快照已缺失，请重新抓取', refsGone: '条目参考图已缺失，请重新抓取',
    addressChanged: '此条目的服务地址与当前连接不同，请先恢复对应连接或更新条目配置',
    interrupted: '上次运行中断，请先核对任务历史，再决定是否重新提交', assetsMissing: '只恢复了元数据，图片快照缺失，请重新抓取当前选区',
    noAssets: '尚无图像快照，请重新抓取', failedDefault: '生成未完成，请先核对任务历史', reloadRunning: '运行中不能重载队列',
    closeBusy: '当前操作尚未结束；运行中可先停止，完成当前步骤后关闭', notInTaskbar: '此任务未在当前任务栏恢复，请到结果历史中查找',
    empty: '先在 Photoshop 选择照片与区域，再加入。每项保存独立图片和配置，不会在执行时改用后来激活的文档。',
    paramsJson: '工作流参数必须是 JSON 对象',
  });
  const FINISHED = ['success'];
  const ADDRESS = ['baseUrl', 'endpoint', 'comfyUrl', 'runninghubUrl'];

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const Core = () => root.K4BatchCore;
  const fail = (m) => Core().fail(m);
  const stoppedError = () => Object.assign(new Error(T.stopped), { code: 'BATCH_STOPPED' });

  let host = {};
  let store = null;
  let queue = null;
  let loading = null;
  let busy = false;
  let runningFlag = false;
  let stopRequested = false;
  let currentTaskId = '';
  let currentItem = null;
  // The status line before anything happened says what it is for.
  const IDLE = '加入和运行的进度会写在这里';
  let status = IDLE;
  let saveChain = Promise.resolve();
  const secrets = new Map();
  const listeners = new Set();
  let win = null;
  let thumbGen = 0;

  function configure(h) { host = Object.assign({}, host, isObj(h) ? h : {}); }
  const call = (name, ...args) => (typeof host[name] === 'function' ? host[name](...args) : undefined);
  function media() { return host.media || root.K4CreativeMedia; }
  function ownStore() {
    if (!store) store = (host.store || root.K4BatchStore).create(host.storeOptions || {});
    return store;
  }

  // ── Loading and saving ───────────────────────────────────────────────────────────
  function repair(item) {
    const it = item;
    const a = isObj(it.assets) ? it.assets : {};
    if (it.status === 'running') { it.status = 'interrupted'; it.error = T.interrupted; }
    return { it, a };
  }

  async function ensure() {
    if (queue) return queue;
    if (loading) return loading;
    loading = (async () => {
      const s = ownStore();
      const saved = await s.load();
      const list = [];
      for (const raw of saved) {
        if (!isObj(raw) || !raw.id) continue;
        const { it, a } = repair(Object.assign({}, raw));
        const ids = [a.input, a.source].concat((Array.isArray(a.references) ? a.references : []).map((r) => r && r.id)).filter(Boolean);
        if (!a.input && !FINISHED.includes(it.status)) { it.status = 'needs_capture'; it.error = T.noAssets; }
        else if (ids.length) {
          const present = await Promise.all(ids.map((id) => s.asset(id).then((v) => !!v, () => false)));
          if (present.some((p) => !p) && !FINISHED.includes(it.status)) { it.status = 'needs_capture'; it.error = T.assetsMissing; }
        }
        it.prompt = str(it.config && it.config.prompt);
        it.autoReturn = !!(it.config && it.config.autoReturn === true);
        list.push(it);
      }
      queue = list;
      publish();
      await save();
      return queue;
    })();
    try { return await loading; } finally { loading = null; }
  }

  function publish() { call('setQueue', queue ? queue.slice() : []); }

  // Saves run one after another; one for a queue that was replaced meanwhile is skipped.
  function save() {
    const target = queue;
    const next = saveChain.then(async () => {
      if (target !== queue || !queue) return false;
      await ownStore().save(queue.map((it) => Core().metadata(it)));
      return true;
    });
    saveChain = next.catch(() => {});
    return next;
  }

  // ── Snapshot and listeners ───────────────────────────────────────────────────────
  function itemView(it) {
    const src = isObj(it.source) ? it.source : {};
    const sel = isObj(src.selection) ? src.selection : {};
    return {
      id: it.id, status: it.status, label: Core().STATUSES[it.status] || it.status, docName: str(src.docName) || '尚未抓取',
      size: sel.width && sel.height ? sel.width + ' × ' + sel.height : '', presetTitle: str(it.config && it.config.presetTitle) || '自定义配置',
      refs: isObj(it.assets) && Array.isArray(it.assets.references) ? it.assets.references.length : 0,
      thumb: it.status === 'needs_capture' ? '' : str(isObj(it.assets) && it.assets.source), error: str(it.error), taskId: str(it.taskId),
    };
  }
  function snapshot() {
    const list = queue || [];
    let presets = [];
    try { presets = call('presets') || []; } catch (_) { presets = []; }
    return { busy, running: runningFlag, status, count: list.length, queued: list.filter((x) => x.status === 'queued').length, presets, items: list.map(itemView) };
  }
  function changed() {
    // A save that ends after the page went away has no one left to tell.
    if (!root.document) return;
    const snap = snapshot();
    for (const l of Array.from(listeners)) { try { l(snap); } catch (_) { /* one listener never stops the others */ } }
    call('refresh');
    if (win) render();
  }
  function setStatus(text) { status = text; changed(); }
  function report(e) {
    const message = str(e && e.message) || String(e);
    status = message;
    const ERR = root.ERR;
    if (ERR && typeof ERR.report === 'function') { try { ERR.report((e && e.code) || 'BATCH_QUEUE_FAILED', { message }); } catch (_) { /* reporting never throws */ } }
    changed();
  }

  function idle() { if (busy || runningFlag) throw fail(T.busy); }
  async function withBusy(fn) {
    idle();
    busy = true;
    changed();
    try { return await fn(); } finally { busy = false; changed(); }
  }

  // ── Adding ───────────────────────────────────────────────────────────────────────
  async function storeImage(base64, mime) {
    if (!str(base64)) throw fail(T.noImage);
    const bin = root.atob(str(base64).replace(/^data:[^,]*,/, ''));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const blob = new root.Blob([bytes], { type: mime || 'image/png' });
    const a = await media().asset(blob);
    return ownStore().put(a);
  }

  async function enqueueCurrent(presetId, replaceId) {
    await ensure();
    return withBusy(async () => {
      const replacing = str(replaceId);
      if (!replacing && queue.length >= MAX_ITEMS) throw fail(T.full);
      if (replacing && !queue.some((x) => x.id === replacing)) throw fail(T.removed);
      const frozen = await call('freeze', presetId ? str(presetId) : '');
      if (!isObj(frozen)) throw fail(T.presetGone);
      const config = Core().configuration(frozen.config || frozen);
      const refs = Array.isArray(frozen.refImages) ? frozen.refImages : [];
      const keys = isObj(frozen.secrets) ? frozen.secrets : {};
      const snap = await call('capture', config, () => { if (store && typeof store.check === 'function') store.check(); });
      if (!isObj(snap) || snap.docId === undefined || snap.docId === null || !isObj(snap.selection)) throw fail(T.noSnapshot);
      const stored = [];
      try {
        const inputB64 = snap.inputImageBase64 || snap.imageBase64;
        const input = await storeImage(inputB64, snap.mime);
        stored.push(input);
        let sourceId = input;
        if (snap.sourceImageBase64 && snap.sourceImageBase64 !== inputB64) { sourceId = await storeImage(snap.sourceImageBase64, snap.mime); stored.push(sourceId); }
        const references = [];
        for (const r of refs) {
          const b64 = isObj(r) ? r.imageBase64 || r.base64 || r.dataUrl : r;
          const mime = (isObj(r) && r.mime) || 'image/png';
          const id = await storeImage(b64, mime);
          stored.push(id);
          references.push({ id, name: str(isObj(r) && r.name) || '参考图', mime });
        }
        const source = Object.assign({}, snap);
        delete source.imageBase64; delete source.inputImageBase64; delete source.sourceImageBase64;
        const item = {
          id: replacing || (root.crypto && root.crypto.randomUUID ? root.crypto.randomUUID() : 'b' + Date.now().toString(36) + Math.random().toString(36).slice(2)),
          taskId: '', status: 'queued', error: '', createdAt: Date.now(), attempts: 0, config, source, assets: { input, source: sourceId, references },
          prompt: str(config.prompt), autoReturn: config.autoReturn === true,
        };
        Core().metadata(item);
        const before = queue.slice();
        if (replacing) {
          const at = queue.findIndex((x) => x.id === replacing);
          if (at < 0) throw fail(T.removed);
          queue[at] = item;
        } else queue.push(item);
        try { await save(); } catch (e) { queue.splice(0, queue.length, ...before); throw e; }
        secrets.set(item.id, keys);
        call('remember', item.id, keys);
        publish();
        await ownStore().prune(queue).catch(() => 0);
        status = '已保存 ' + str(source.docName) + ' 的独立图片和配置';
        return item;
      } catch (e) {
        await ownStore().prune(queue).catch(() => 0);
        throw e;
      }
    });
  }

  // ── Running ──────────────────────────────────────────────────────────────────────
  async function blobB64(id) {
    const a = await ownStore().asset(id);
    if (!a || !a.full) return null;
    return { base64: await (host.base64 ? host.base64(a.full) : media().base64(a.full)), mime: a.mime, full: a.full };
  }

  async function prepare(item) {
    if (stopRequested) throw stoppedError();
    const a = isObj(item.assets) ? item.assets : {};
    if (!a.input || !isObj(item.source)) throw fail(T.metaOnly);
    const input = await blobB64(a.input);
    const source = a.source && a.source !== a.input ? await blobB64(a.source) : input;
    if (!input || !source) throw fail(T.imagesGone);
    const refImages = [];
    // The funnel reads reference assets from their blobs (and keeps them with the task for a
    // rerun); the item's record of ids alone would fail it.
    const referenceAssets = [];
    for (const r of Array.isArray(a.references) ? a.references : []) {
      const got = await blobB64(r.id);
      if (!got) throw fail(T.refsGone);
      refImages.push({ imageBase64: got.base64, mime: r.mime || got.mime, name: r.name });
      referenceAssets.push({ assetId: r.id, name: r.name, mime: r.mime || got.mime, full: got.full });
    }
    let keys = secrets.get(item.id);
    if (!keys) {
      const current = call('credentials', item) || {};
      const conn = isObj(current.connection) ? current.connection : {};
      for (const f of ADDRESS) if (str(item.config[f]) !== str(conn[f])) throw fail(T.addressChanged);
      keys = isObj(current.secrets) ? current.secrets : {};
    }
    const taskId = str(call('taskId')) || 'batch-' + Date.now().toString(36);
    item.taskId = taskId;
    item.attempts = (Number(item.attempts) || 0) + 1;
    call('registerSecret', taskId, keys);
    await save();
    const snap = Object.assign({}, item.source, { inputImageBase64: input.base64, imageBase64: input.base64, sourceImageBase64: source.base64, mime: input.mime });
    return Object.assign({}, item.config, keys, { taskId, refImages, referenceAssets, captureSnapshot: snap });
  }

  async function run(options) {
    await ensure();
    if (busy || runningFlag) throw fail(T.running);
    const pending = queue.filter((x) => x.status === 'queued');
    if (!pending.length) throw fail(T.nothing);
    if (host.requireTerms && (await call('requireTerms')) === false) return null;
    const total = pending.reduce((n, x) => n + (Number(x.config && x.config.batch) || 1), 0);
    const ok = await call('confirm', '确认顺序执行批处理', pending.length + ' 项，共 ' + total + ' 次生成；逐项执行。', '自己的 API 按服务商规则计费；平台任务仍逐项确认服务器报价。停止仅保留未执行项，已经提交的费用不承诺退还。');
    if (ok !== true) return null;
    runningFlag = true;
    stopRequested = false;
    const loaded = queue;
    changed();
    try {
      return await call('run', Object.assign({}, isObj(options) ? options : {}, {
        managed: true, sequential: true, stopOnFailure: true, items: pending,
        shouldStop: () => stopRequested || loaded !== queue,
        prepare: async (item) => { const req = await prepare(item); currentTaskId = req.taskId; currentItem = item; return req; },
        onChange: () => { save().catch(report); changed(); },
        confirm: async (estimate) => {
          const item = currentItem || { config: {}, source: {} };
          const points = isObj(estimate) ? estimate.points : estimate;
          if (!points) return true;
          return call('confirm', '确认本项平台费用', str(item.config.presetTitle) + ' · ' + str(item.source && item.source.docName) + ' · ' + (item.config.batch || 1) + ' 次 · ' + points + ' 积分', '失败不自动退款；取消后后续项目保留待运行。');
        },
        failureText: T.failedDefault,
      }));
    } finally {
      runningFlag = false;
      currentTaskId = '';
      currentItem = null;
      const left = (queue || []).filter((x) => x.status === 'queued').length;
      status = '本轮结束，' + left + ' 项仍待运行';
      await save().catch(() => {});
      changed();
    }
  }

  function stop() {
    stopRequested = true;
    if (currentTaskId) call('cancel', currentTaskId);
    setStatus('已请求停止当前项，未执行项目继续保留');
  }

  // ── Item actions ─────────────────────────────────────────────────────────────────
  async function move(id, direction) { await ensure(); idle(); if (Core().move(queue, id, direction)) { await save(); publish(); changed(); return true; } return false; }
  async function remove(id) {
    await ensure();
    return withBusy(async () => {
      const at = queue.findIndex((x) => x.id === id);
      if (at < 0) return false;
      queue.splice(at, 1);
      secrets.delete(id);
      call('forget', id);
      await save();
      publish();
      await ownStore().prune(queue).catch(() => 0);
      return true;
    });
  }
  async function retry(id) {
    await ensure();
    idle();
    const it = queue.find((x) => x.id === id);
    if (!it || !['failed', 'cancelled', 'interrupted'].includes(it.status)) return false;
    const ok = await call('confirm', '重新排队此项', '请先核对 ' + str(it.source && it.source.docName) + ' 的原任务与已有结果。', '重新执行会创建新请求，可能再次扣费；已有结果可以从原任务传回。');
    if (ok !== true) return false;
    it.status = 'queued';
    it.error = '';
    await save();
    changed();
    return true;
  }
  async function clear() {
    await ensure();
    idle();
    const ok = await call('confirm', '清空批处理队列', '删除队列里全部 ' + queue.length + ' 项及其本机图片快照。', '已经提交过的任务和结果仍在任务历史里，不受影响。');
    if (ok !== true) return false;
    return withBusy(async () => {
      for (const it of queue) { secrets.delete(it.id); call('forget', it.id); }
      queue.splice(0, queue.length);
      await save();
      publish();
      await ownStore().prune(queue).catch(() => 0);
      status = '队列已清空';
      return true;
    });
  }
  async function dedupe() {
    await ensure();
    idle();
    const seen = new Set();
    const before = queue.length;
    const keep = queue.filter((it) => {
      if (it.status === 'running') return true;
      const s = it.source || {};
      const sel = s.selection || {};
      const c = it.config || {};
      const key = [s.docId, [sel.left, sel.top, sel.width, sel.height].join(','), c.presetTitle, c.prompt, c.model].map(str).join('|');
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
    const n = before - keep.length;
    queue.splice(0, queue.length, ...keep);
    if (n) { await save(); publish(); await ownStore().prune(queue).catch(() => 0); }
    setStatus(n ? '已去掉 ' + n + ' 个重复项' : '没有重复项');
    return n;
  }
  async function edit(id, patch) {
    await ensure();
    idle();
    const it = queue.find((x) => x.id === id);
    if (!it || it.status === 'success' || it.status === 'running') return false;
    const p = Object.assign({}, isObj(patch) ? patch : {});
    if (typeof p.workflowParameters === 'string') {
      let parsed;
      try { parsed = JSON.parse(p.workflowParameters); } catch (_) { throw fail(T.paramsJson); }
      if (!isObj(parsed)) throw fail(T.paramsJson);
      p.workflowParameters = parsed;
    }
    const next = Core().configuration(Object.assign({}, it.config, p));
    it.config = next;
    it.prompt = str(next.prompt);
    it.autoReturn = next.autoReturn === true;
    await save();
    changed();
    return true;
  }
  async function thumb(assetId) { const a = await ownStore().asset(assetId); return a ? a.thumb : null; }
  function openTask(itemId) {
    const it = (queue || []).find((x) => x.id === itemId);
    close(true);
    if (!it || !it.taskId || call('openTask', it.taskId) === false) setStatus(T.notInTaskbar);
  }

  function state() { return snapshot(); }

  async function reload() {
    if (busy || runningFlag) throw fail(T.reloadRunning);
    if (store) store.close();
    store = null;
    queue = null;
    return ensure();
  }

  function accountChanged() {
    stopRequested = true;
    if (currentTaskId) call('cancel', currentTaskId);
    queue = null;
    loading = null;
    secrets.clear();
    if (win) { win.remove(); win = null; }
    if (store) { store.close(); store = null; }
  }
  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', accountChanged);

  // ── Window ───────────────────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const guarded = (fn) => () => Promise.resolve().then(fn).catch(report);

  async function open() {
    if (!root.document) return false;
    await ensure();
    if (!root.document) return false;  // the page went away while the store opened
    if (!win) {
      win = el('div', 'k4-batch-window');
      win.setAttribute('role', 'dialog');
      win.setAttribute('aria-label', '照片批处理');
      root.document.body.appendChild(win);
    }
    render();
    return true;
  }
  function close(force) {
    if (!win) return true;
    if (!force && (busy || runningFlag)) { setStatus(T.closeBusy); return false; }
    win.remove();
    win = null;
    return true;
  }

  function render() {
    if (!win || !root.document) return;
    const gen = ++thumbGen;
    const lock = busy || runningFlag;
    win.textContent = '';
    const head = el('header', 'k4-batch-head', win);
    el('h2', '', head, '照片批处理');
    el('p', 'k4-batch-sub', head, '每项保存照片、区域和参数，按顺序执行');
    const closeBtn = el('button', 'k4-batch-close', head, '关闭');
    closeBtn.onclick = () => close(false);
    const bar = el('div', 'k4-batch-toolbar', win);
    const choose = el('select', 'k4-batch-preset', bar);
    choose.setAttribute('aria-label', '新增条目预设');
    el('option', '', choose, '当前主界面配置').value = '';
    for (const p of snapshot().presets) el('option', '', choose, str(p.title)).value = str(p.id);
    choose.disabled = lock;
    const add = el('button', 'k4-batch-add', bar, '抓取当前照片 / 选区并加入');
    add.disabled = lock;
    add.onclick = guarded(() => enqueueCurrent(choose.value));
    const list = queue || [];
    el('span', 'k4-batch-count', bar, '共 ' + list.length + ' 项 · ' + list.filter((x) => x.status === 'queued').length + ' 项待运行');
    const body = el('ol', 'k4-batch-list', win);
    if (!list.length) el('p', 'k4-batch-empty', win, T.empty);
    list.forEach((it, i) => {
      const v = itemView(it);
      const li = el('li', 'k4-batch-item', body);
      li.dataset.itemId = it.id;
      li.dataset.status = it.status;
      el('span', 'k4-batch-name', li, (i + 1) + '. ' + v.docName);
      el('span', 'k4-batch-status', li, v.label);
      const frame = el('div', 'k4-batch-thumb', li);
      if (v.thumb) {
        thumb(v.thumb).then((blob) => {
          // A redraw or a closed window made this load outdated.
          if (gen !== thumbGen || !win || !frame.isConnected || !blob || !root.URL || typeof root.URL.createObjectURL !== 'function') return;
          const url = root.URL.createObjectURL(blob);
          const img = el('img', '', frame);
          img.alt = '已冻结的来源缩略图';
          img.onload = img.onerror = () => root.URL.revokeObjectURL(url);
          img.src = url;
        }).catch(() => { if (gen === thumbGen && win) frame.textContent = '没有可用图片快照'; });
      } else frame.textContent = '没有可用图片快照';
      const sel = (it.source && it.source.selection) || {};
      if (v.size) el('span', 'k4-batch-region', li, sel.width + ' × ' + sel.height + ' · 区域 ' + sel.left + ', ' + sel.top);
      el('span', 'k4-batch-preset-title', li, v.presetTitle + (v.refs ? ' · ' + v.refs + ' 张参考图' : ''));
      if (it.status !== 'success' && it.status !== 'running') fields(li, it, lock);
      if (v.error) el('p', 'k4-batch-error', li, v.error);
      const acts = el('div', 'k4-batch-actions', li);
      const btn = (label, fn) => { const b = el('button', '', acts, label); b.disabled = lock; b.onclick = guarded(fn); return b; };
      btn('上移', () => move(it.id, -1));
      btn('下移', () => move(it.id, 1));
      btn('移除', () => remove(it.id));
      if (['failed', 'cancelled', 'interrupted'].includes(it.status)) btn('核对后重新排队', () => retry(it.id));
      if (it.taskId) btn('查看原任务', () => openTask(it.id));
      if (it.status === 'needs_capture' || it.status === 'queued') btn('采用上方预设并重新抓取', () => enqueueCurrent(choose.value, it.id));
    });
    const foot = el('footer', 'k4-batch-foot', win);
    el('span', 'k4-batch-status-line', foot, status);
    if (runningFlag) { const s = el('button', 'k4-batch-stop', foot, '停止当前与后续'); s.onclick = stop; }
    if (list.some((x) => x.status === 'queued')) { const r = el('button', 'k4-batch-run', foot, '顺序执行待运行项'); r.disabled = lock; r.onclick = guarded(() => run()); }
  }

  // An item's own settings; a workflow preset fixes model, size and ratio and takes its
  // parameters as one JSON object instead.
  function fields(li, it, lock) {
    const c = isObj(it.config) ? it.config : {};
    const workflow = isObj(c.workflowPreset);
    const box = el('div', 'k4-batch-fields', li);
    const field = (label, node, key, read) => {
      const l = el('label', 'k4-batch-field', box);
      el('span', '', l, label);
      l.appendChild(node);
      node.dataset.field = key;
      node.disabled = lock || node.disabled;
      node.onchange = guarded(() => edit(it.id, { [key]: read(node) }));
      return node;
    };
    const input = (type, value) => { const n = root.document.createElement('input'); n.type = type; n.value = str(value); return n; };
    const prompt = root.document.createElement('textarea');
    prompt.value = str(c.prompt);
    field('提示词', prompt, 'prompt', (n) => n.value);
    const model = field('模型', input('text', c.model), 'model', (n) => n.value.trim());
    const batch = input('number', c.batch || 1);
    batch.min = '1'; batch.max = String(Core().MAX_BATCH || 18); batch.step = '1';
    field('张数', batch, 'batch', (n) => Number(n.value));
    const size = root.document.createElement('select');
    for (const v of ['1K', '2K', '4K']) el('option', '', size, v).value = v;
    size.value = ['1K', '2K', '4K'].includes(str(c.size)) ? str(c.size) : '1K';
    field('尺寸', size, 'size', (n) => n.value);
    const ratio = field('比例', input('text', str(c.aspectRatio) || 'Auto'), 'aspectRatio', (n) => n.value.trim() || 'Auto');
    const ret = input('checkbox', '');
    ret.checked = c.autoReturn === true;
    const l = el('label', 'k4-batch-field k4-batch-return', box);
    l.appendChild(ret);
    el('span', '', l, '本项完成后传回原文档');
    ret.dataset.field = 'autoReturn';
    ret.disabled = lock;
    ret.onchange = guarded(() => edit(it.id, { autoReturn: ret.checked }));
    if (!workflow) return;
    for (const n of [model, size, ratio]) { n.disabled = true; n.title = '工作流预设固定了这一项'; }
    const params = root.document.createElement('textarea');
    params.value = JSON.stringify(isObj(c.workflowParameters) ? c.workflowParameters : {}, null, 2);
    field('工作流参数', params, 'workflowParameters', (n) => n.value);
    el('p', 'k4-batch-note', box, '参数将由统一工作流合同验证；修改无效参数不会绕过服务器。');
  }

  function attach() {
    return Object.freeze({
      snapshot, subscribe: (l) => { listeners.add(l); return () => listeners.delete(l); },
      enqueue: (presetId) => enqueueCurrent(presetId), move, remove, retry, clear, dedupe, run: () => run(), stop, thumb, openTask,
    });
  }

  const K4BatchQueue = Object.freeze({
    MAX_ITEMS, TEXT: T, configure, open, attach, close, enqueueCurrent, run, stop, state, reload, ensure, move, remove, retry, clear, dedupe, edit,
    _reset() { accountChanged(); host = {}; busy = false; runningFlag = false; stopRequested = false; status = IDLE; listeners.clear(); saveChain = Promise.resolve(); },
  });
  if (root) root.K4BatchQueue = K4BatchQueue;
  if (typeof module === 'object' && module.exports) module.exports = K4BatchQueue;
})(typeof window !== 'undefined' ? window : globalThis);
