/* K4MJRuntime — has Midjourney draw under the user's own signed-in web session. It drives the
 * Midjourney page kept (usually hidden) in the separate browser window: types the prompt, presses
 * Enter once, recognises the new job by its links, and downloads the job's lossless grid from the
 * image server straight from this page, cutting it into its four cells here. It draws nothing and
 * makes no task; the Midjourney card builds the runs on it. */
(function (root) {
  'use strict';

  const MJ_HOME = 'https://www.midjourney.com/imagine';
  const CDN = 'https://cdn.midjourney.com/';
  const SHOTS = 4;
  const RETRY_WAITS = Object.freeze([2000, 3000, 5000, 8000, 12000, 15000, 15000, 15000, 15000, 15000, 15000]);
  const WIN_W = 1280, WIN_H = 860;
  const APP_DOMAIN = 'midjourney.com';
  const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  const TEXT_MAX = 400;

  const M = {
    NO_SHELL: '这个版本的软件外壳不支持 Midjourney 窗口，请更新软件',
    NO_REPLY: 'Midjourney 网页没有回应，可能还在加载',
    SCRIPT: '在 Midjourney 网页里操作失败：',
    CHALLENGE: 'Midjourney 要你确认一下是真人。已经把窗口叫出来了，点完再回来点生成',
    SIGNED_OUT: '还没登录 Midjourney。已经把窗口叫出来了，在里面登录一次，以后就记住了',
    NOT_READY: 'Midjourney 网页 30 秒还没打开（找不到输入框）。检查网络 / 代理节点，或者点「显示 MJ 窗口」看看卡在哪',
    EMPTY: '先写提示词',
    NO_INPUT: 'Midjourney 网页上找不到输入框（可能改版了）',
    MISMATCH: '提示词没有完整写进 Midjourney 的输入框（写进去的是：',
    IGNORED: 'Midjourney 网页没有接这次回车（可能改版了，或者页面卡住）。去 MJ 窗口里看看',
    NOT_FOUND: '已经发了生成，但 90 秒内没在 Midjourney 页面上看到这条提示词的新任务。可能额度用完 / 提示词被拦了 —— 点「显示 MJ 窗口」看看。',
    CANCELLED_WAIT: '已停止等待（Midjourney 那边照样会画完，在 MJ 网页里能看到）',
    CANCELLED_DL: '已停止下载',
  };

  function fail(code, message, extra) {
    const e = new Error(message);
    e.code = code;
    if (extra) Object.assign(e, extra);
    return e;
  }
  const now = () => Date.now();
  const sleep = (ms) => new Promise((resolve) => root.setTimeout(resolve, ms));
  const errText = (e) => String((e && e.message) || e || '');

  function browser() {
    const b = root.uiwin && root.uiwin.browser;
    if (!b || typeof b.evalWindow !== 'function' || typeof b.openWindow !== 'function') throw fail('MJ_SHELL_UNSUPPORTED', M.NO_SHELL);
    return b;
  }

  // ── Page functions: run inside the Midjourney page, so each is self-contained and synchronous.

  function pageProbe() {
    const box = Array.prototype.find.call(document.querySelectorAll('textarea'), (t) => /imagine/i.test(t.getAttribute('placeholder') || ''));
    const uuid = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;
    const idOf = (a) => { const m = uuid.exec(a.getAttribute('href') || ''); return m ? m[0].toLowerCase() : null; };
    const links = Array.prototype.filter.call(document.querySelectorAll('a[href]'), (a) => (a.getAttribute('href') || '').indexOf('/jobs/') >= 0 && idOf(a));
    const ids = [];
    const first = new Map();
    for (const a of links) { const id = idOf(a); if (!first.has(id)) { first.set(id, a); ids.push(id); } }
    const distinct = (node) => { const s = new Set(); for (const a of node.querySelectorAll('a[href]')) { if ((a.getAttribute('href') || '').indexOf('/jobs/') >= 0) { const id = idOf(a); if (id) s.add(id); } } return s.size; };
    const jobs = [];
    for (const id of ids.slice(0, 20)) {
      let block = first.get(id);
      // A job's block never holds the prompt box: with a single job on the page the climb would
      // otherwise take the whole page's text and the job would not match its own prompt.
      while (block.parentElement && block.parentElement !== document.documentElement && distinct(block.parentElement) === 1 && !(box && block.parentElement.contains(box))) block = block.parentElement;
      const text = String(block.innerText || block.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 400);
      jobs.push({ id, text });
    }
    const body = document.body ? String(document.body.innerText || document.body.textContent || '').slice(0, 3000) : '';
    const title = String(document.title || '');
    const challenge = /verify you are human|just a moment|checking your browser|attention required/i.test(title + ' ' + body.slice(0, 400));
    const signedOut = !box && /(^|[^a-z0-9])(log ?in|sign ?in|sign ?up)(?![a-z0-9])/i.test(body);
    return { url: String(location.href), path: String(location.pathname), title, hasInput: !!box, value: box ? String(box.value) : '', ids: ids.slice(0, 80), jobs, challenge, signedOut };
  }

  function pageType(text) {
    const box = Array.prototype.find.call(document.querySelectorAll('textarea'), (t) => /imagine/i.test(t.getAttribute('placeholder') || ''));
    if (!box) return { ok: false };
    box.focus();
    box.select();
    document.execCommand('delete');
    document.execCommand('insertText', false, String(text));
    return { ok: true, value: String(box.value) };
  }

  function pageSubmit() {
    const box = Array.prototype.find.call(document.querySelectorAll('textarea'), (t) => /imagine/i.test(t.getAttribute('placeholder') || ''));
    if (!box) return { sent: false, reason: 'no-input' };
    box.focus();
    const init = { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: true };
    const down = new KeyboardEvent('keydown', init);
    // Some engines ignore keyCode/which in the initialiser; the page's handler reads them.
    for (const k of ['keyCode', 'which']) { if (down[k] !== 13) { try { Object.defineProperty(down, k, { get: () => 13 }); } catch (_) {} } }
    const handled = !box.dispatchEvent(down);
    box.dispatchEvent(new KeyboardEvent('keyup', init));
    return { sent: true, handled };
  }

  function pageGo(path) { location.assign(path); return true; }

  // ── Running a page function

  // One expression, so whichever runner evaluates it reports its value.
  function script(fn, arg) {
    const json = JSON.stringify(arg === undefined ? null : arg).replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
    return '(function(){try{return JSON.stringify({ok:true,value:(' + fn.toString() + ')(' + json + ')});}'
      + 'catch(e){return JSON.stringify({ok:false,error:String(e&&e.message||e)});}})()';
  }

  function unwrap(result) {
    let v = result;
    for (let i = 0; i < 2 && typeof v === 'string'; i++) {
      try { v = JSON.parse(v); } catch (_) { break; }
    }
    if (!v || typeof v !== 'object' || Array.isArray(v)) throw fail('MJ_PAGE_NO_REPLY', M.NO_REPLY);
    return v;
  }

  async function inPage(fn, arg) {
    const reply = await browser().evalWindow(script(fn, arg));
    const v = unwrap(reply && typeof reply === 'object' ? reply.result : reply);
    if (v.ok === false) throw fail('MJ_PAGE_SCRIPT_FAILED', M.SCRIPT + String(v.error == null ? '' : v.error).slice(0, TEXT_MAX));
    if (v.ok !== true) throw fail('MJ_PAGE_NO_REPLY', M.NO_REPLY);
    return v.value;
  }

  // The page can answer anything, and a job id becomes part of an image-server address: keep only
  // well-formed ids, texts as bounded strings, flags as booleans.
  const cut = (v) => (typeof v === 'string' ? v.slice(0, TEXT_MAX) : '');
  function jobId(v) { const s = typeof v === 'string' ? v.toLowerCase() : ''; return UUID.test(s) ? s : null; }
  function cleanProbe(p) {
    const o = p && typeof p === 'object' ? p : {};
    const ids = [];
    for (const v of Array.isArray(o.ids) ? o.ids.slice(0, 80) : []) { const id = jobId(v); if (id && !ids.includes(id)) ids.push(id); }
    const jobs = [];
    for (const j of Array.isArray(o.jobs) ? o.jobs.slice(0, 20) : []) { const id = jobId(j && j.id); if (id) jobs.push({ id, text: cut(j.text) }); }
    return { url: cut(o.url), path: cut(o.path), title: cut(o.title), hasInput: o.hasInput === true, value: cut(o.value), ids, jobs, challenge: o.challenge === true, signedOut: o.signedOut === true };
  }
  async function probe() { return cleanProbe(await inPage(pageProbe)); }

  function promptKey(text) {
    let s = String(text == null ? '' : text);
    const m = /\s--[a-z]/i.exec(s);
    if (m) s = s.slice(0, m.index);
    s = s.replace(/[a-z][a-z0-9+.-]*:\/\/\S*/gi, ' ').toLowerCase().replace(/[^\p{L}\p{N}]/gu, '');
    return s.slice(0, 32);
  }

  function onAppDomain(url) {
    try { const h = new URL(String(url)).hostname.toLowerCase(); return h === APP_DOMAIN || h.endsWith('.' + APP_DOMAIN); } catch (_) { return false; }
  }

  async function windowState(b) {
    if (typeof b.windowState !== 'function') return { open: false, visible: false, url: '' };
    const s = await b.windowState();
    return s && typeof s === 'object' ? s : { open: false, visible: false, url: '' };
  }

  // ── Window

  async function status() {
    const b = browser();
    const s = await windowState(b);
    if (!s.open) return { open: false, visible: false, ready: false, signedOut: false, challenge: false, url: cut(s.url) };
    try {
      const p = await probe();
      return { open: true, visible: s.visible === true, ready: p.hasInput && p.path.startsWith('/imagine'), signedOut: p.signedOut, challenge: p.challenge, url: p.url };
    } catch (_) {
      return { open: true, visible: s.visible === true, ready: false, signedOut: false, challenge: false, url: cut(s.url) };
    }
  }

  async function ensurePage(options) {
    const o = options || {};
    const limit = Number.isFinite(o.timeoutMs) ? o.timeoutMs : 30000;
    const b = browser();
    const s = await windowState(b);
    if (!s.open || !onAppDomain(s.url)) await b.openWindow({ url: MJ_HOME, hidden: !o.show, width: WIN_W, height: WIN_H });
    else if (o.show && typeof b.showWindow === 'function') await b.showWindow();
    const start = now();
    let last = null;
    while (now() - start < limit) {
      let p = null;
      try { p = await probe(); } catch (_) { p = null; }
      if (p) {
        last = p;
        if (p.challenge || p.signedOut) break;
        if (p.hasInput) {
          if (!p.path.startsWith('/imagine') && o.goImagine !== false) {
            try { await inPage(pageGo, '/imagine'); } catch (_) {}
            await sleep(1500);
            continue;
          }
          return p;
        }
      }
      await sleep(800);
    }
    if (last && last.challenge) throw fail('MJ_CHALLENGE', M.CHALLENGE, { page: last });
    if (last && last.signedOut) throw fail('MJ_SIGNED_OUT', M.SIGNED_OUT, { page: last });
    throw fail('MJ_PAGE_NOT_READY', M.NOT_READY, { page: last });
  }

  async function showWindow() {
    try { await ensurePage({ show: true, timeoutMs: 1500 }); } catch (_) {}
  }

  async function hideWindow() {
    const b = browser();
    if (typeof b.hideWindow === 'function') await b.hideWindow();
  }

  // Right after the window opens the job list is still empty; a "before" list taken then would make
  // old jobs look new, so wait for it to settle. An empty list settles only at the limit: on a slow
  // connection the page shows its box and an empty list for seconds before the jobs come, and
  // three empty probes taken then made the old jobs new ones, an old job of the same prompt taken
  // for this run's. A list with jobs in it is the loaded one once it stays the same.
  async function stableSnapshot(first) {
    const start = now();
    let last = first || null;
    let key = last ? last.ids.join(',') : null;
    let same = 0;
    while (!(same >= 2 && key) && now() - start < 12000) {
      await sleep(700);
      let p;
      try { p = await probe(); } catch (_) { continue; }
      const k = p.ids.join(',');
      if (k === key) same += 1; else { same = 0; key = k; }
      last = p;
    }
    return last || { ids: [], jobs: [] };
  }

  async function submit(prompt, options) {
    const o = options || {};
    const text = String(prompt == null ? '' : prompt).trim();
    if (!text) throw fail('MJ_EMPTY_PROMPT', M.EMPTY);
    let page;
    try { page = await ensurePage(); } catch (e) {
      if (e && (e.code === 'MJ_CHALLENGE' || e.code === 'MJ_SIGNED_OUT')) await showWindow().catch(() => {});
      throw e;
    }
    const before = await stableSnapshot(page);
    const known = new Set(before.ids);
    const key = promptKey(text);
    const typed = await inPage(pageType, text);
    if (!typed || typed.ok !== true) throw fail('MJ_NO_INPUT', M.NO_INPUT);
    const value = typeof typed.value === 'string' ? typed.value : '';
    if (value.trim() !== text) throw fail('MJ_TYPE_MISMATCH', M.MISMATCH + value.slice(0, 60) + '）');
    await sleep(400);
    const sent = await inPage(pageSubmit);
    if (!sent || sent.sent !== true) throw fail('MJ_NO_INPUT', M.NO_INPUT);
    if (sent.handled !== true) throw fail('MJ_SUBMIT_IGNORED', M.IGNORED);
    if (typeof o.onStage === 'function') o.onStage('submitted');
    const detect = Number.isFinite(o.detectMs) ? o.detectMs : 90000;
    const start = now();
    const strangers = new Map();
    while (now() - start < detect) {
      await sleep(1500);
      let p;
      try { p = await probe(); } catch (_) { continue; }
      for (const j of p.jobs) {
        if (known.has(j.id)) continue;
        if (!key || promptKey(j.text).startsWith(key)) return { jobId: j.id, prompt: text };
        if (!strangers.has(j.id)) strangers.set(j.id, j.text.slice(0, 60));
      }
    }
    let message = M.NOT_FOUND;
    if (strangers.size) message += '（页面上新出现的单提示词对不上，没敢拿：' + Array.from(strangers, ([id, t]) => id.slice(0, 8) + '「' + t + '」').join('；') + '）';
    throw fail('MJ_JOB_NOT_FOUND', message + '没有自动重发，免得重复扣额度');
  }

  // ── Image server

  function checkedId(id) {
    const v = jobId(id);
    if (!v) throw fail('MJ_DOWNLOAD_FAILED', '任务号格式不对，没法去图片服务器取图');
    return v;
  }
  // Two requests in the same millisecond (a check, then the download) still ask different addresses.
  let lastStamp = 0;
  const stamp = () => { lastStamp = Math.max(now(), lastStamp + 1); return lastStamp; };
  const gridUrl = (id) => CDN + checkedId(id) + '/grid_0.png?t=' + stamp();
  const shotUrl = (id, i) => CDN + checkedId(id) + '/0_' + i + '.png?t=' + stamp();
  // The server allows any origin but refuses credentialed cross-origin requests; a changing query
  // keeps its cache from answering with a 404 stored before the job finished.
  const request = (url, method) => root.fetch(url, { method, credentials: 'omit', cache: 'no-store', mode: 'cors' });
  const isImage = (r) => /^image\//i.test((r.headers && r.headers.get && r.headers.get('content-type')) || '');

  async function gridState(id) {
    const r = await request(gridUrl(id), 'HEAD');
    if (r.status >= 200 && r.status < 300 && isImage(r)) return 'ready';
    if (r.status === 404) return 'pending';
    return 'blocked';
  }
  async function gridReady(id) { return (await gridState(id)) === 'ready'; }

  async function fetchShot(id, index) {
    const i = Number(index);
    if (!Number.isInteger(i) || i < 0 || i >= SHOTS) return null;
    const r = await request(shotUrl(id, i), 'GET');
    if (!(r.status >= 200 && r.status < 300) || !isImage(r)) return null;
    const blob = await r.blob();
    return blob && blob.size > 0 ? blob : null;
  }

  function canvas(w, h) {
    if (typeof root.OffscreenCanvas === 'function') return new root.OffscreenCanvas(w, h);
    const c = root.document.createElement('canvas');
    c.width = w; c.height = h;
    return c;
  }
  const toPng = (c) => (typeof c.convertToBlob === 'function'
    ? c.convertToBlob({ type: 'image/png' })
    : new Promise((resolve, reject) => c.toBlob((b) => (b ? resolve(b) : reject(new Error('PNG 编码失败'))), 'image/png')));

  // Runs inside a cell worker: a cell bitmap in, its PNG out. A bitmap renderer hands the
  // bitmap to the encoder as it is (unpremultiplied, so alpha survives exactly, and opaque cells
  // come out as RGB), and off the page's thread the encodes run side by side; on the page the
  // browser encodes canvases in its idle time, one after another.
  function cellWorker() {
    self.onmessage = (ev) => {
      const m = ev.data || {};
      Promise.resolve().then(() => {
        const c = new OffscreenCanvas(m.bmp.width, m.bmp.height);
        c.getContext('bitmaprenderer').transferFromImageBitmap(m.bmp);
        return c.convertToBlob({ type: 'image/png' });
      }).then((blob) => self.postMessage({ id: m.id, blob }), (e) => {
        try { m.bmp.close(); } catch (_) {}
        self.postMessage({ id: m.id, error: String((e && e.message) || e) });
      });
    };
  }

  // One worker per cell, made on the first cut and kept; a worker that fails is ended, and its
  // cell is encoded on the page instead.
  const cells = { workers: [], off: false, seq: 0, url: '' };
  const CELL_LIMIT_MS = 120000;
  function cellWorkers() {
    if (cells.off) return null;
    try {
      if (typeof root.Worker !== 'function' || typeof root.OffscreenCanvas !== 'function' || typeof root.Blob !== 'function') throw new Error('no workers');
      if (!cells.url) cells.url = root.URL.createObjectURL(new root.Blob(['(' + cellWorker.toString() + ')()'], { type: 'text/javascript' }));
      for (let i = 0; i < SHOTS; i++) if (!cells.workers[i]) cells.workers[i] = new root.Worker(cells.url);
      return cells.workers;
    } catch (_) {
      cells.off = true;
      return null;
    }
  }
  function dropWorker(w) {
    const i = cells.workers.indexOf(w);
    if (i >= 0) cells.workers[i] = null;
    try { w.terminate(); } catch (_) {}
  }
  function encodeInWorker(w, bmp) {
    return new Promise((resolve, reject) => {
      const id = ++cells.seq;
      let timer = 0;
      const done = (fn, v) => {
        root.clearTimeout(timer);
        w.removeEventListener('message', onMessage);
        w.removeEventListener('error', onError);
        fn(v);
      };
      const onMessage = (ev) => {
        const r = ev.data || {};
        if (r.id !== id) return;
        if (r.blob && r.blob.size > 0) done(resolve, r.blob);
        else done(reject, new Error(r.error || 'PNG 编码失败'));
      };
      const onError = (ev) => { if (ev && typeof ev.preventDefault === 'function') ev.preventDefault(); dropWorker(w); done(reject, new Error('编码线程出错')); };
      w.addEventListener('message', onMessage);
      w.addEventListener('error', onError);
      timer = root.setTimeout(() => { dropWorker(w); done(reject, new Error('编码线程没有回应')); }, CELL_LIMIT_MS);
      try { w.postMessage({ id, bmp }, [bmp]); } catch (e) { try { bmp.close(); } catch (_) {} done(reject, e); }
    });
  }
  // On the page: the same bitmap renderer where there is one, else a plain copy into a canvas.
  async function encodeHere(grid, i, w, h) {
    const x = (i % 2) * w, y = Math.floor(i / 2) * h;
    const c = canvas(w, h);
    try {
      const r = typeof c.getContext === 'function' ? c.getContext('bitmaprenderer') : null;
      if (r && typeof r.transferFromImageBitmap === 'function') {
        r.transferFromImageBitmap(await root.createImageBitmap(grid, x, y, w, h, { premultiplyAlpha: 'none' }));
      } else {
        const ctx = c.getContext('2d');
        ctx.imageSmoothingEnabled = false;
        ctx.drawImage(grid, x, y, w, h, 0, 0, w, h);
      }
      return await toPng(c);
    } finally { c.width = 0; c.height = 0; }
  }
  async function encodeCell(grid, i, w, h, workers) {
    const worker = workers && workers[i];
    if (worker) {
      let bmp = null;
      try {
        bmp = await root.createImageBitmap(grid, (i % 2) * w, Math.floor(i / 2) * h, w, h, { premultiplyAlpha: 'none' });
        const b = bmp;
        bmp = null;
        return await encodeInWorker(worker, b);
      } catch (_) {
        if (bmp) { try { bmp.close(); } catch (__) {} }
      }
    }
    return encodeHere(grid, i, w, h);
  }

  async function splitGrid(blob) {
    // No colour conversion and no premultiplying: the cells keep the file's own values.
    const bmp = await root.createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
    try {
      const W = bmp.width, H = bmp.height;
      if (W % 2 || H % 2) throw fail('MJ_GRID_ODD', '四宫格尺寸不是偶数（' + W + '×' + H + '），没法平分');
      const w = W / 2, h = H / 2;
      const workers = cellWorkers();
      const jobs = [];
      for (let i = 0; i < SHOTS; i++) jobs.push(encodeCell(bmp, i, w, h, workers));
      // Settled all before the grid is released, since a failing cell must not close it under the others.
      const done = await Promise.allSettled(jobs);
      const bad = done.find((r) => r.status === 'rejected');
      if (bad) throw bad.reason;
      return { shots: done.map((r) => r.value), width: w, height: h };
    } finally {
      // Kept until every cell is encoded: a cell whose worker failed is cut again from it here.
      if (typeof bmp.close === 'function') bmp.close();
    }
  }

  // One grid at a time across all runs: several jobs finishing together otherwise draw refusals.
  let chain = Promise.resolve();
  function downloadGrid(id, options) {
    const run = chain.then(() => download(id, options || {}));
    chain = run.catch(() => {});
    return run;
  }

  async function download(id, o) {
    const job = checkedId(id);
    if (typeof o.onStage === 'function') o.onStage('downloading');
    let last = '';
    for (let n = 0; n < RETRY_WAITS.length + 1; n++) {
      if (n >= 1) {
        if (typeof o.isCancelled === 'function' && o.isCancelled()) throw fail('MJ_CANCELLED', M.CANCELLED_DL, { jobId: job });
        if (typeof o.onStage === 'function') o.onStage('download-retry', n, last);
        await sleep(RETRY_WAITS[n - 1]);
      }
      try {
        const r = await request(gridUrl(job), 'GET');
        if (r.status >= 200 && r.status < 300 && isImage(r)) {
          const blob = await r.blob();
          if (blob && blob.size > 0) return await api.splitGrid(blob);
        }
        last = r.status;
      } catch (e) {
        if (e && e.code === 'MJ_GRID_ODD') throw Object.assign(e, { jobId: job });
        last = errText(e);
      }
    }
    throw fail('MJ_DOWNLOAD_FAILED', '画好了，但下载四宫格原图 2 分钟里一直失败（最后一次：' + last + '）。'
      + (last === 403 ? 'Midjourney 的图片服务器这一阵在拒绝，' : '') + '过一会儿点任务卡上的「重新抓图」（不重新画、不扣额度），或者换个节点', { jobId: job });
  }

  async function waitImages(id, options) {
    const o = options || {};
    const job = checkedId(id);
    const limit = Number.isFinite(o.timeoutMs) ? o.timeoutMs : 30 * 60 * 1000;
    const start = now();
    let blocked = 0, misses = 0;
    for (;;) {
      if (typeof o.isCancelled === 'function' && o.isCancelled()) throw fail('MJ_CANCELLED', M.CANCELLED_WAIT, { jobId: job });
      if (now() - start > limit) {
        if (blocked > 0) throw fail('MJ_DOWNLOAD_FAILED', '等了 30 分钟，Midjourney 的图片服务器一直拒绝（403）。图多半已经画好了 —— 换个节点后点任务卡上的「重新抓图」（不重新画、不扣额度）', { jobId: job });
        throw fail('MJ_TIMEOUT', '等了 30 分钟还没画完。去 MJ 窗口里看看这一单（任务号 ' + job + '）；画好了就点任务卡上的「重新抓图」', { jobId: job });
      }
      let state;
      try { state = await api.gridState(job); misses = 0; } catch (e) {
        misses += 1;
        if (misses >= 5) throw fail('MJ_DOWNLOAD_FAILED', '连续 5 次连不上 Midjourney 的图片服务器：' + errText(e) + '。检查代理节点（有的香港节点会被拒绝），然后点任务卡上的「重新抓图」', { jobId: job });
        state = 'pending';
      }
      if (state === 'ready') break;
      blocked = state === 'blocked' ? blocked + 1 : 0;
      if (typeof o.onTick === 'function') o.onTick(Math.round((now() - start) / 1000), blocked);
      await sleep(blocked ? Math.min(15000, 3000 * (blocked + 1)) : 3000);
    }
    return downloadGrid(job, o);
  }

  const api = {
    MJ_HOME, CDN, SHOTS, RETRY_WAITS,
    status, ensurePage, showWindow, hideWindow, submit, waitImages, downloadGrid, gridState, gridReady, splitGrid, fetchShot,
    stableSnapshot, inPage, cleanProbe,
    _pageProbe: pageProbe, _pageType: pageType, _pageSubmit: pageSubmit, _unwrap: unwrap, _promptKey: promptKey, _script: script,
  };
  root.K4MJRuntime = api;
})(typeof window !== 'undefined' ? window : globalThis);
