// media/teach-card — `K4Teach`, the course card of 星澜研修班 for students and teachers: the
// card state with its identity, polling, presence and the course service under "/v1/teach/";
// the file transfers (chunked uploads to the intake storage by ticket, downloads into lesson
// folders through the back end's token-bound file commands, Photoshop copies, the teacher's
// archive on disk); and the face and the one large page drawn from that state. Every text
// from the service is set as text. Loaded after backend-client.
(function () {
  'use strict';

  const CHUNK = 8388608;
  const GIB = 1073741824;
  const MIB = 1048576;
  const MAX_FAILURES = 9;
  const FATAL = new Set([400, 403, 410, 413, 507]);
  const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

  function mb(bytes) {
    const n = Math.max(0, Number(bytes) || 0);
    if (n >= GIB) return (n / GIB).toFixed(2) + ' GB';
    if (n >= MIB) return (n / MIB).toFixed(1) + ' MB';
    return Math.max(1, Math.round(n / 1024)) + ' KB';
  }

  // The remaining time of a send, once two seconds and some bytes give a rate.
  function remainingText(size, got, elapsedMs) {
    if (!(elapsedMs >= 2000) || !(got > 0)) return '';
    const rest = (size - got) / (got / (elapsedMs / 1000));
    if (rest < 60) return '还要不到 1 分钟';
    return '还要约 ' + Math.round(rest / 60) + ' 分钟';
  }

  // The ticket travels as a bearer credential, so its addresses must be encrypted, or on this
  // machine's loopback.
  function isSafeTransferUrl(url) {
    let u;
    try { u = new URL(String(url)); } catch (_) { return false; }
    if (u.protocol === 'https:') return true;
    return u.protocol === 'http:' && LOOPBACK.has(u.hostname);
  }

  function transferError(message, code, status) {
    const e = new Error(message);
    if (code) e.code = code;
    if (status) e.status = status;
    return e;
  }

  async function replyJson(res) {
    try { return await res.json(); } catch (_) { return {}; }
  }

  function deps(opts) {
    return {
      fetch: (opts && opts.fetch) || ((...a) => globalThis.fetch(...a)),
      sleep: (opts && opts.sleep) || ((ms) => new Promise((r) => setTimeout(r, ms))),
    };
  }

  // Sends `size` bytes read by `read(offset, length)` to the ticket's storage in 8 MiB chunks,
  // resuming where the storage says it stands. Resolves with the storage's completed reply;
  // rejects with an Error whose message is the user-facing text.
  async function uploadChunks(upload, size, read, progress, renew, cancelled, opts) {
    const { fetch, sleep } = deps(opts);
    let up = upload || {};
    const check = (u) => {
      if (!isSafeTransferUrl(u.uploadUrl) || !isSafeTransferUrl(u.statusUrl)) {
        throw transferError('上传地址不安全（不是 https），没有发送', 'UNSAFE_URL');
      }
    };
    check(up);
    const auth = () => ({ Authorization: 'Bearer ' + up.ticket });
    const status = async () => {
      let res;
      try { res = await fetch(up.statusUrl, { method: 'GET', headers: auth() }); } catch (e) {
        return { ok: false, status: 0, error: '问进度失败（' + (e && e.message ? e.message : '网络') + '）' };
      }
      const body = await replyJson(res);
      if (!res.ok) return { ok: false, status: res.status, error: body.error || '问进度失败（' + res.status + '）' };
      return { ok: true, body };
    };
    const doRenew = async () => {
      up = (await renew()) || {};
      check(up);
    };
    const completed = (b) => b && b.status != null && b.status !== 'uploading';

    let got = 0;
    const first = await status();
    if (first.ok) {
      if (completed(first.body)) return first.body;
      got = Number(first.body.got) || 0;
    } else if (first.status === 401 && renew) {
      await doRenew();
    } else if (first.status === 410) {
      throw transferError(first.error, null, 410);
    }

    let failures = 0;
    while (got < size) {
      if (cancelled && cancelled()) throw transferError('已取消', 'CANCELLED');
      const len = Math.min(CHUNK, size - got);
      const bytes = await read(got, len);
      let res = null;
      let body = {};
      let netError = null;
      try {
        res = await fetch(up.uploadUrl + '?offset=' + got, {
          method: 'PUT', headers: { ...auth(), 'Content-Type': 'application/octet-stream' }, body: bytes,
        });
        body = await replyJson(res);
      } catch (e) { netError = e; }
      if (res && res.ok) {
        got = typeof body.got === 'number' ? body.got : got + len;
        failures = 0;
        if (progress) progress(got, size);
        if (completed(body)) return body;
        continue;
      }
      const code = res ? res.status : 0;
      if (code === 409 && typeof body.got === 'number' && body.got !== got) {
        got = body.got;
        continue;
      }
      if (code === 401 && renew) {
        // A renewal that keeps being refused counts toward the same limit as any failure.
        if (++failures >= MAX_FAILURES) throw transferError(body.error || '传图失败（401）', null, 401);
        await doRenew();
        continue;
      }
      const message = body.error || '传图失败（' + (res ? code : (netError && netError.message) || '网络') + '）';
      if (cancelled && cancelled()) throw transferError('已取消', 'CANCELLED');
      if (FATAL.has(code)) throw transferError(message, body.code, code);
      failures += 1;
      if (failures >= MAX_FAILURES) throw transferError(message, body.code, code);
      await sleep(Math.min(20000, 800 * failures * failures));
      const again = await status();
      if (again.ok) {
        if (completed(again.body)) return again.body;
        if (typeof again.body.got === 'number') got = again.body.got;
      }
    }
    return { status: 'checking' };
  }

  // The name a send of the open document goes by: its name without a short extension.
  function sendName(info) {
    const raw = String((info && (info.name || info.title)) || '当前文件');
    const base = raw.replace(/\.[A-Za-z0-9]{2,4}$/, '').slice(0, 60) || '当前文件';
    return base + '.psd';
  }

  // The open Photoshop document as a file source: Photoshop saves a copy into the back end's
  // send area, which is read back in chunks; every failure after the copy's token was taken
  // removes the send folder again.
  async function currentDocSource(host, files) {
    files = files || (globalThis.uiwin && globalThis.uiwin.teachFiles);
    if (!files || !host || typeof host.bridge !== 'function') throw transferError('这个版本还不能直接发 PS 文件，用「选文件」');
    // The link answers a missing document either way: hasDoc false, or the code NO_DOCUMENT.
    let info;
    try { info = await host.bridge('ps.doc.info', {}); } catch (e) {
      if (e && e.code === 'NO_DOCUMENT') info = null; else throw e;
    }
    if (!info || !info.hasDoc) throw transferError('Photoshop 里没有打开的文件');
    const begin = await files.sendBegin('psd');
    if (!begin || !begin.ok) throw transferError((begin && begin.error) || '建临时文件失败');
    const token = begin.token;
    const cleanup = () => Promise.resolve().then(() => files.sendClean(token)).catch(() => {});
    try {
      await host.bridge('ps.doc.export', { path: begin.path }, 600000);
      const st = await files.sendStat(token);
      if (!st || !st.ok) throw transferError((st && st.error) || 'PS 没存出文件');
      if (st.size > GIB) throw transferError('这个文件存成 PSD 有 ' + mb(st.size) + '，超过 1GB 了。先合并一些图层，或者导出 TIFF 再「选文件」');
      return { name: sendName(info), size: st.size, read: (offset, length) => files.sendRead(token, offset, length), cleanup };
    } catch (e) {
      await cleanup();
      throw e;
    }
  }

  // The service hands a ticket out as the reply's `upload`.
  const ticketOf = (reply) => (reply && reply.upload && typeof reply.upload === 'object' ? reply.upload : {});

  // A class send: its row leads `ctx.uploads` while it runs; the ticket is renewed through
  // "class/retry" and the row's cancel button stops it before the next chunk. The source is
  // cleaned up and the class state reloaded whatever happened.
  async function sendToClass(source, ctx) {
    const row = { name: source.name, size: source.size, got: 0, state: 'uploading', error: '', startedAt: Date.now() };
    ctx.uploads.unshift(row);
    const paint = () => { if (ctx.paint) ctx.paint(row); };
    paint();
    try {
      const upload = ticketOf(await ctx.teach('class/submit', { method: 'POST', body: { name: source.name, size: source.size } }));
      let fileId = upload.fileId;
      await uploadChunks(upload, source.size, source.read, (got) => { row.got = got; paint(); },
        async () => {
          const next = ticketOf(await ctx.teach('class/retry', { method: 'POST', body: { fileId } }));
          fileId = next.fileId || fileId;
          return next;
        },
        () => row.state === 'cancelled', ctx.transfer);
      row.state = 'done';
      row.got = source.size;
      if (ctx.notice) ctx.notice('「' + source.name + '」发给老师了');
    } catch (e) {
      if (row.state !== 'cancelled') {
        row.state = 'error';
        row.error = (e && e.message) || '发送失败';
      } else {
        row.error = '已取消';
      }
    } finally {
      paint();
      try { if (source.cleanup) await source.cleanup(); } catch (_) { /* the copy is only a temporary file */ }
      try { if (ctx.reload) await ctx.reload(); } catch (_) { /* the next poll reloads */ }
    }
    return row;
  }

  const hhmmss = (d) => [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join('');
  // A file source over bytes already in the page.
  function bytesSource(name, bytes, preview) {
    return { name, size: bytes.length, read: async (o, n) => bytes.subarray(o, o + n), preview: preview || '' };
  }
  function decodeBase64(b64) {
    const text = String(b64 || '').replace(/^data:[^,]*,/, '');
    let bin = '';
    try { bin = atob(text); } catch (_) { return new Uint8Array(0); }
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // The Photoshop selection (the whole canvas when nothing is selected) as an image source.
  async function selectionSource(host, now) {
    if (!host || typeof host.captureSelection !== 'function') throw transferError('这个版本还不能抓 PS 选区');
    const shot = await host.captureSelection();
    const bytes = decodeBase64(shot && shot.imageBase64);
    if (!bytes.length) throw transferError('没抓到图');
    const jpeg = /jpe?g/i.test(String((shot && shot.mime) || ''));
    return bytesSource('PS选区-' + hhmmss(now || new Date()) + (jpeg ? '.jpg' : '.png'), bytes);
  }

  // The first image on the clipboard as a screenshot source.
  async function clipboardSource(clipboard, now) {
    const cb = clipboard || (globalThis.navigator && navigator.clipboard);
    if (!cb || typeof cb.read !== 'function') throw transferError('先截好图，再在这里按 Ctrl+V');
    const items = await cb.read();
    for (const item of items || []) {
      const type = (item.types || []).find((t) => String(t).startsWith('image/'));
      if (!type) continue;
      const blob = await item.getType(type);
      const bytes = new Uint8Array(await blob.arrayBuffer());
      return bytesSource('截图-' + hhmmss(now || new Date()) + (type === 'image/jpeg' ? '.jpg' : '.png'), bytes);
    }
    throw transferError('剪贴板里没有图。先按 Win+Shift+S 截一张，再点「粘贴截图」');
  }

  function localDate(when) {
    const d = when == null || when === '' ? new Date() : new Date(when);
    const t = isNaN(d.getTime()) ? new Date() : d;
    const p = (n) => String(n).padStart(2, '0');
    return t.getFullYear() + '-' + p(t.getMonth() + 1) + '-' + p(t.getDate());
  }

  // A class file's folder below the download location; the back end folds the separator.
  function lessonFolder(createdAt, course, archived) {
    return (archived ? '存档\\' : '') + localDate(createdAt) + '_' + (course || '课程');
  }

  // Streams `url` into the lesson folder through one reused 8 MiB buffer; an existing file of
  // the expected size is used as it is.
  async function downloadFile(url, name, size, folder, progress, opts) {
    const files = (opts && opts.files) || (globalThis.uiwin && globalThis.uiwin.teachFiles);
    const { fetch } = deps(opts);
    if (!files) throw transferError('这个版本还不能下载到本地');
    const root = (opts && typeof opts.root === 'string') ? opts.root : '';
    const begin = await files.saveBegin(root, folder);
    if (!begin || !begin.ok) throw transferError((begin && begin.error) || '建文件夹失败');
    const token = begin.token;
    const stat = await files.saveStat(token, name);
    if (stat && stat.ok && stat.exists && (!size || stat.size === size)) return { path: stat.path, token, cached: true };
    const res = await fetch(url);
    if (!res.ok) {
      const body = await replyJson(res);
      throw transferError(body.error || '下载失败（' + res.status + '）', null, res.status);
    }
    const buf = (opts && opts.buffer) || new Uint8Array(CHUNK);
    let fill = 0;
    let written = 0;
    const flush = async () => {
      if (!fill && written) return;
      const w = await files.saveWrite(token, name, written, buf.subarray(0, fill));
      if (!w || !w.ok) throw transferError((w && w.error) || '写本地文件失败');
      written += fill;
      fill = 0;
      if (progress) progress(written, size);
    };
    const reader = res.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      let at = 0;
      while (at < value.length) {
        const n = Math.min(buf.length - fill, value.length - at);
        buf.set(value.subarray(at, at + n), fill);
        fill += n;
        at += n;
        if (fill === buf.length) await flush();
      }
    }
    if (fill || !written) await flush();
    if (size && written !== size) throw transferError('下载不完整（' + mb(written) + ' / ' + mb(size) + '），再点一次');
    const fin = await files.saveFinish(token, name);
    if (!fin || !fin.ok) throw transferError((fin && fin.error) || '收尾失败');
    return { path: fin.path, token, cached: false };
  }

  const isImageName = (name) => /\.(jpe?g|png)$/i.test(String(name || ''));
  const releasePreview = (p) => {
    if (typeof p === 'string' && p.startsWith('blob:') && globalThis.URL && URL.revokeObjectURL) URL.revokeObjectURL(p);
  };

  // The files attached to a question, a follow-up or a teacher's reply.
  function attachmentBox({ role = '', label = '', min = 0, tip = '', teacher = false } = {}) {
    const box = {
      role, label, min, tip, teacher, items: [],
      list: () => box.items.filter((i) => i.state === 'done').map((i) => ({ id: i.fileId, role: box.role })),
      busy: () => box.items.some((i) => i.state === 'up'),
      done: () => box.items.filter((i) => i.state === 'done').length,
      clear: () => { for (const i of box.items) releasePreview(i.preview); box.items = []; },
      // Uploads one source into the box; resolves with its item, or null when refused.
      async add(source, ctx) {
        const limitMb = Number(ctx.imageMaxMb) > 0 ? Number(ctx.imageMaxMb) : 20;
        const isProject = !isImageName(source.name);
        let refusal = '';
        if (!isProject && source.size > limitMb * MIB) refusal = '「' + source.name + '」超过 ' + limitMb + 'MB 了。大图请存成 PSD / TIFF 当工程文件发';
        else if (isProject && source.size > GIB) refusal = '「' + source.name + '」超过 1GB 了';
        if (refusal) {
          if (ctx.status) ctx.status(refusal, 'warn');
          try { if (source.cleanup) await source.cleanup(); } catch (_) { /* temporary only */ }
          releasePreview(source.preview);
          return null;
        }
        const item = { name: source.name, size: source.size, got: 0, state: 'up', fileId: '', isProject, preview: source.preview || '', error: '', t0: Date.now() };
        box.items.push(item);
        const paint = () => { if (ctx.paint) ctx.paint(item); };
        paint();
        try {
          const up = ticketOf(await ctx.teach(box.teacher ? 'teacher/upload' : 'questions/upload', { method: 'POST', body: { name: source.name, size: source.size } }));
          await uploadChunks(up, source.size, source.read, (got) => { item.got = got; paint(); }, undefined, undefined, ctx.transfer);
          item.state = 'done';
          item.fileId = up.fileId;
        } catch (e) {
          item.state = 'err';
          item.error = (e && e.message) || '上传失败';
        } finally {
          paint();
          try { if (source.cleanup) await source.cleanup(); } catch (_) { /* temporary only */ }
        }
        return item;
      },
    };
    return box;
  }

  const classFolder = (f) => lessonFolder(f.createdAt, f.courseName, !!f.archived);
  const classFileName = (f) => String(f.downloadName || f.name || '');

  // "在 PS 打开" for a class file: downloaded into its lesson folder unless a file of the same
  // size is already there, then opened in Photoshop. `track` is the row's progress record.
  async function openClassFile(file, ctx) {
    const track = ctx.track || {};
    const paint = () => { if (ctx.paint) ctx.paint(track); };
    if (!file.download) {
      if (ctx.status) ctx.status('这个文件还没检查完（或者已经删了），等一下再点', 'warn');
      return null;
    }
    Object.assign(track, { got: 0, size: Number(file.size) || 0, state: 'downloading', error: '' });
    paint();
    try {
      const r = await downloadFile(file.download, classFileName(file), Number(file.size) || 0, classFolder(file),
        (got) => { track.got = got; paint(); }, { ...(ctx.transfer || {}), files: ctx.files, root: ctx.root });
      track.state = 'opening';
      paint();
      await ctx.bridge('ps.doc.open', { path: r.path }, 300000);
      track.state = 'done';
      if (ctx.notice) ctx.notice('已在 Photoshop 打开' + (r.cached ? '（本地已经有了，没重下）' : ''));
      return r;
    } catch (e) {
      track.state = 'error';
      track.error = (e && e.message) || '打开失败';
      return null;
    } finally {
      paint();
    }
  }

  // The teacher's archive on disk: every archived class file that is not there yet. A local
  // file of the same name is never replaced, whatever its size: it may be the teacher's own
  // edit saved over the download.
  async function syncArchive(ctx) {
    const a = ctx.archive;
    const files = ctx.files || (globalThis.uiwin && globalThis.uiwin.teachFiles);
    if (a.running || ctx.role() !== 'teacher' || !files) return false;
    const paint = () => { if (ctx.paint) ctx.paint(a); };
    Object.assign(a, { running: true, error: '' });
    paint();
    try {
      const list = await ctx.teach('class/teacher/files?filter=archived');
      const items = ((list && list.items) || []).filter((f) => f && f.download);
      const missing = [];
      for (const f of items) {
        const begin = await files.saveBegin(ctx.root || '', classFolder({ ...f, archived: true }));
        if (!begin || !begin.ok) throw transferError((begin && begin.error) || '建文件夹失败');
        const st = await files.saveStat(begin.token, classFileName(f));
        if (!(st && st.ok && st.exists)) missing.push(f);
      }
      // `missing` counts what is still not on disk, `done` of `total` what this run fetched.
      Object.assign(a, { total: missing.length, missing: missing.length, done: 0 });
      paint();
      for (const f of missing) {
        if (ctx.role() !== 'teacher') break;
        await downloadFile(f.download, classFileName(f), Number(f.size) || 0, classFolder({ ...f, archived: true }), null,
          { ...(ctx.transfer || {}), files, root: ctx.root });
        a.done += 1;
        a.missing -= 1;
        paint();
      }
    } catch (e) {
      a.error = (e && e.message) || '存档下载失败';
    } finally {
      a.running = false;
      a.at = Date.now();
      paint();
    }
    return true;
  }

  // The download location field: a full path (on this system one beginning with "/"), or
  // empty for the default. `value` is what to store ('' removes the key); a refusal keeps the
  // stored value.
  function checkDownloadRoot(input) {
    const v = String(input == null ? '' : input).trim();
    if (!v) return { ok: true, value: '', message: '下载位置改回默认（文档\\晴岚画匣授课）', kind: 'ok' };
    if (v.startsWith('/')) return { ok: true, value: v, message: '下载位置改好了（之后下载的放这里）', kind: 'ok' };
    return { ok: false, value: null, message: '要填完整路径，比如 D:\\授课（没改，还是原来的位置）', kind: 'err' };
  }


  // ══ The card: state, identity, polling and the service ═══════════════════════════════

  const POLL_OPEN_MS = 4000;
  const POLL_CLOSED_MS = 60000;
  const HEARTBEAT_MS = 60000;
  const ARCHIVE_FIRST_MS = 5000;
  const ARCHIVE_EVERY_MS = 600000;
  const MSG_MAX = 160;
  const ROOT_KEY = 'k4.teach.downloadRoot';
  const GUIDE_KEY = 'k4.teach.guideSeen.';
  const CANNED_KEY = 'k4.teach.canned.';
  const CANNED_MAX = 30;
  const CANNED_LEN = 500;
  const THUMB_CACHE = 120;
  const DEFAULT_OFFICE = '每天 10:00–19:00';
  const DEFAULT_LIMIT = 5;
  const PICK_ACCEPT = '.jpg,.jpeg,.png,.psd,.psb,.tif,.tiff,.dng,.cr2,.cr3,.crw,.nef,.nrw,.arw,.srf,.sr2,.orf,.rw2,.raw,.raf,.pef,.srw,.3fr,.fff,.iiq,.x3f,.erf,.mef,.mos,.rwl';

  const tab = (id, name, sub, group) => Object.freeze({ id, name, sub, group });
  const TABS = Object.freeze({
    student: Object.freeze([
      tab('home', '首页', '老师在不在线、要做什么从这里开始', '学员'),
      tab('ask', '我要提问', '四步把问题说清楚，老师一次就能答到点子上', '学员'),
      tab('mine', '我的提问', '看老师回复、追问、点「解决了」', '学员'),
      tab('class', '上课发图', '老师开始收图时，把图 / 工程文件直接发给老师', '学员'),
      tab('stats', '老师答疑情况', '最近 30 天的真实数据，老师不能改', '学员'),
      tab('guide', '怎么用', '三步小引导', '帮助'),
    ]),
    teacher: Object.freeze([
      tab('answer', '答疑', '学生的提问：列表 → 点开回复', '老师'),
      tab('collect', '上课收图', '开始 / 停止收图，看学生发来的图，在 PS 打开', '老师'),
      tab('stats', '答疑情况', '学生看到的就是这一份，不能改', '老师'),
      tab('status', '我的状态', '学生看到的在线状态、存储和下载位置', '老师'),
      tab('guide', '怎么用', '三步小引导', '帮助'),
    ]),
  });

  const Q_STATUS = { submitted: '待老师看', read: '老师已读', replied: '老师已回复', solved: '已解决' };
  const Q_SOURCE = { software: '软件', site: '官网', legacy: '旧提问箱' };
  const FILE_STATUS = { waiting: '传输中', received: '检查中', ok: '已收到', rejected: '被拒收', expired: '没传完', failed: '没传完', deleted: '已删除', withdrawn: '已撤回' };
  const PRESENCE = Object.freeze([['online', '在线'], ['busy', '忙'], ['class', '上课中'], ['away', '离开']]);
  const CATEGORY_DESC = {
    software: '软件弹了报错、点了没反应、装不上、登不上',
    effect: 'AI 出来的图哪里不对：肤色、结构、手、脸、背景…',
    technique: '手法上卡住了：双曲线、液化、调色、磨皮…',
    course: '某节课没听懂、作业怎么交、作业要求',
    account: '积分不对、充值没到账、登录 / 改密码',
    other: '上面都对不上的',
  };
  const AUTO_NAMES = { appVersion: '软件版本', diagnostics: '诊断信息', preset: '用的预设和参数' };
  const GUIDE = {
    teacher: {
      title: '老师端三步上手',
      steps: [
        ['① 答疑：列表 → 点开就回', '「答疑」页是学生提问的摘要，最久没回的排最上面。点一条，整块变成这一条的对话，底下就是回复框；发完自动跳到下一条。'],
        ['② 图都能直接在 PS 打开', '学生发的图、工程文件（PSD / RAW），下面都有「在 PS 打开」。你回复也能附图：发当前 PS 文件、抓 PS 选区、粘贴截图都行。'],
        ['③ 上课收图', '上课时到「上课收图」点开始，只有这门课的学生能发；列表邮箱默认打码，点 👁 看全。下课点停止。'],
      ],
      note: '回复框里能存「常用回复」：写好一段话点「存为常用」，下次一点就插进去（存在这台电脑上）。',
    },
    student: {
      title: '第一次用？三步上手',
      steps: [
        ['① 想问问题：点「我要提问」', '分四步：选课程和分类 → 按模板写（每个框下面有示例）→ 加图或工程文件 → 检查提交。写得越清楚，老师答得越快。'],
        ['② 发图不用先导出', '「发当前 PS 文件」会把 PS 里正在修的文件另存一份 PSD 发过去（不动你的原文件）；「抓 PS 选区」框住哪块发哪块；报错窗口用 Win+Shift+S 截图再「粘贴截图」。'],
        ['③ 等回复、追问', '老师答疑时间每天 10:00–19:00。回复了「我的提问」会亮，老师发的图点「在 PS 打开」。解决了记得点「解决了」。'],
      ],
      note: '提问每天 5 个（官网和软件合起来算）；同一件事在原来那条下面追问，不占名额。',
    },
  };

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const cut = (s, n = MSG_MAX) => text(s).slice(0, n);
  const errText = (e) => cut(e && typeof e === 'object' && 'message' in e ? e.message : e);
  const enc = (v) => encodeURIComponent(text(v));
  const arr = (v) => (Array.isArray(v) ? v : []);
  const idEq = (a, b) => a !== undefined && a !== null && b !== undefined && b !== null && String(a) === String(b);
  const p2 = (n) => String(n).padStart(2, '0');

  // The host functions of the composition root; each missing one leaves its feature out.
  const host = {};

  function freshState() {
    return {
      me: null, role: 'none', loadingMe: false, error: '', status: '', statusKind: '', cursor: '', teacherStatus: null, view: '',
      questions: null, unread: 0, lastUnread: -1, openQ: null, stats: null, cls: null, uploads: [],
      wiz: { step: 1, courseId: '', category: '', fields: {}, atts: {}, confirm: false, sending: false, v: 0 },
      inbox: null, all: null, listMode: 'pending', filters: { courseId: '', q: '' }, tq: null, courses: [], ctl: null, ctlForm: null,
      files: null, sessions: [], fileFilter: 'pending', sessionId: '', revealAll: false, reveal: {}, downloads: {},
      pending: 0, lastPending: -1, archive: { running: false, done: 0, total: 0, missing: 0, error: '', at: 0 },
      drafts: {}, qdl: {}, loading: {},
    };
  }

  let S = freshState();
  let epoch = 0;
  let listening = false;
  let lastAccount = '';
  const timers = { poll: null, beat: null, archive: null };
  let pollBusy = false;
  let pollAgain = false;
  const faces = new Set();
  let page = null;
  let lastBox = null;
  let audio = null;
  const thumbs = new Map();

  const backend = () => host.backend || globalThis.K4Backend || null;
  const teachFiles = () => host.files || (globalThis.uiwin && globalThis.uiwin.teachFiles) || null;
  function session() {
    const b = backend();
    try { return b && typeof b.state === 'function' ? b.state() : null; } catch (_) { return null; }
  }
  const signedIn = () => { const s = session(); return !!(s && s.signedIn); };
  function accountId() {
    const s = session();
    const a = s && s.signedIn ? s.account : null;
    return a ? text(a.id !== undefined && a.id !== null ? a.id : a.accountId) : '';
  }
  function svc(path, options) {
    const b = backend();
    if (!b || typeof b.teach !== 'function') return Promise.reject(new Error('这个版本还连不上授课服务'));
    return b.teach(path, options);
  }
  const post = (path, body) => svc(path, { method: 'POST', body: body === undefined ? {} : body });
  const hostCall = (name, ...args) => {
    const fn = host[name];
    if (typeof fn !== 'function') return undefined;
    try { return fn(...args); } catch (e) { report(e); return undefined; }
  };
  function report(e) {
    if (typeof host.report === 'function') { try { host.report(e); return; } catch (_) { /* fall through */ } }
    try { console.error('[授课卡] ' + errText(e)); } catch (_) { /* no console */ }
  }
  const notice = (t, kind) => hostCall('toast', t, kind || 'info');
  const storage = () => { try { return globalThis.localStorage || null; } catch (_) { return null; } };
  function readKey(key) { const ls = storage(); try { return ls ? ls.getItem(key) : null; } catch (_) { return null; } }
  function writeKey(key, value) {
    const ls = storage();
    try { if (!ls) return; if (value === null) ls.removeItem(key); else ls.setItem(key, value); } catch (_) { /* storage full or off */ }
  }
  const downloadRoot = () => text(readKey(ROOT_KEY));
  const guideSeen = (role) => readKey(GUIDE_KEY + role) === 'true';
  const transferOpts = () => host.transfer || {};

  function setStatus(t, kind) {
    S.status = cut(t);
    S.statusKind = t ? (kind || '') : '';
    repaint();
  }
  const tabsOf = (role) => TABS[role] || [];
  const defaultView = (role) => (role === 'teacher' ? 'answer' : role === 'student' ? 'home' : '');

  // ── Identity ────────────────────────────────────────────────────────────────────────
  function setRole(role) {
    const changed = role !== S.role;
    S.role = role;
    if (changed) S.view = defaultView(role);
    hostCall('onVisibility', role !== 'none', role);
    if (!changed) return;
    clearTimers();
    if (role === 'none') return;
    schedulePoll(0);
    if (role === 'teacher') {
      beat();
      timers.archive = setTimeout(runArchive, ARCHIVE_FIRST_MS);
    }
  }

  async function refresh() {
    if (!signedIn()) { setRole('none'); repaint(); return; }
    if (S.loadingMe) return;
    const e = epoch;
    S.loadingMe = true;
    try {
      const me = (await svc('me')) || {};
      if (e !== epoch) return;
      S.me = me;
      S.error = '';
      if (me.teacherStatus) S.teacherStatus = me.teacherStatus;
      const role = me.isTeacher ? 'teacher' : me.isStudent ? 'student' : 'none';
      const courses = arr(me.courses);
      if (role === 'student' && courses.length === 1 && !S.wiz.courseId) { S.wiz.courseId = text(courses[0].id); S.wiz.v += 1; }
      setRole(role);
    } catch (err) {
      if (e !== epoch) return;
      S.error = '授课卡没连上：' + errText(err);
      // A service without the course part hides the card; any other failure keeps it.
      if (Number(err && err.status) === 404) setRole('none');
    } finally {
      if (e === epoch) { S.loadingMe = false; repaint(); }
    }
  }

  function onAccount() {
    const id = accountId();
    if (id === lastAccount) { repaint(); return; }
    lastAccount = id;
    epoch += 1;
    clearBoxes();
    clearTimers();
    pollBusy = false;
    pollAgain = false;
    S = freshState();
    setRole('none');
    if (signedIn()) refresh();
    repaint();
  }

  function clearBoxes() {
    for (const d of Object.values(S.drafts)) if (d && d.box) d.box.clear();
    for (const b of Object.values(S.wiz.atts)) if (b) b.clear();
    lastBox = null;
  }

  function clearTimers() {
    for (const k of Object.keys(timers)) { if (timers[k]) clearTimeout(timers[k]); timers[k] = null; }
  }

  // ── Polling, presence, chime ────────────────────────────────────────────────────────
  const pageAlive = () => !!(page && page.root && page.root.isConnected);
  function schedulePoll(ms) {
    if (timers.poll) clearTimeout(timers.poll);
    timers.poll = null;
    if (S.role === 'none' || !signedIn()) return;
    const delay = ms !== undefined ? ms : (pageAlive() && hostCall('isOpen') ? POLL_OPEN_MS : POLL_CLOSED_MS);
    timers.poll = setTimeout(poll, delay);
  }
  function poke() {
    if (pollBusy) { pollAgain = true; return; }
    schedulePoll(0);
  }

  async function poll() {
    timers.poll = null;
    if (S.role === 'none' || !signedIn()) return;
    if (pollBusy) { pollAgain = true; return; }
    const doc = globalThis.document;
    if (S.role === 'student' && doc && doc.hidden) { schedulePoll(); return; }
    const e = epoch;
    const role = S.role;
    pollBusy = true;
    try {
      const r = (await svc('updates' + (S.cursor ? '?since=' + enc(S.cursor) : ''))) || {};
      if (e !== epoch || role !== S.role) return;
      if (r.cursor !== undefined && r.cursor !== null && r.cursor !== '') S.cursor = text(r.cursor);
      if (r.teacherStatus) S.teacherStatus = r.teacherStatus;
      S.error = '';
      await (role === 'teacher' ? teacherUpdates(r) : studentUpdates(r));
    } catch (err) {
      if (e !== epoch) return;
      if (Number(err && err.status) !== 401) S.error = '暂时连不上服务器（' + errText(err) + '），会自动重试';
    } finally {
      if (e === epoch) {
        pollBusy = false;
        repaint();
        if (pollAgain) { pollAgain = false; schedulePoll(0); } else schedulePoll();
      }
    }
  }

  async function studentUpdates(r) {
    const first = S.lastUnread < 0;
    const unread = Number(r.unread) || 0;
    if (!first && unread > S.lastUnread) notice('老师回复了你的问题，去「我的提问」看看', 'ok');
    S.unread = unread;
    S.lastUnread = unread;
    const wasOpen = !!(S.cls && S.cls.open);
    const cls = r.class && typeof r.class === 'object' ? r.class : {};
    S.cls = Object.assign({}, S.cls || {}, { open: !!cls.open, courseName: text(cls.courseName) });
    const changed = arr(r.changed);
    const loads = [];
    if (first || changed.length) loads.push(loadMine(true));
    if (S.openQ && changed.some((c) => c && idEq(c.id, S.openQ.id))) loads.push(loadOpenQ(S.openQ.id, true));
    if (!wasOpen && S.cls.open) {
      loads.push(loadClass(true));
      if (!first) notice('老师开始收图了：' + S.cls.courseName, 'info');
    }
    await Promise.all(loads);
  }

  async function teacherUpdates(r) {
    const first = S.lastPending < 0;
    const pending = Number(r.pending) || 0;
    const changed = arr(r.changed);
    if (!first && pending > S.lastPending) {
      const c = changed[0];
      hostCall('notify', '学生来新问题了', c ? text(c.categoryName) + '：' + text(c.title) : '还有 ' + pending + ' 条待回复');
      chime();
    }
    S.pending = pending;
    S.lastPending = pending;
    const loads = [];
    if (first || changed.length) {
      loads.push(loadInbox(true));
      if (S.all) loads.push(loadAll(true));
    }
    if (S.tq && changed.some((c) => c && idEq(c.id, S.tq.id))) loads.push(loadTQ(S.tq.id, true));
    if (r.classOpen && (r.newFiles || first)) loads.push(loadFiles(true));
    if (!S.ctl || first || !!(S.ctl && S.ctl.session) !== !!r.classOpen) loads.push(loadCtl(true));
    await Promise.all(loads);
  }

  async function beat() {
    if (timers.beat) clearTimeout(timers.beat);
    timers.beat = null;
    if (S.role !== 'teacher') return;
    const e = epoch;
    try {
      const r = await post('teacher/heartbeat', {});
      if (e === epoch && r && r.teacherStatus) { S.teacherStatus = r.teacherStatus; repaint(); }
    } catch (_) { /* the last presence stays shown; the next beat retries */ }
    if (e === epoch && S.role === 'teacher') timers.beat = setTimeout(beat, HEARTBEAT_MS);
  }

  // Two short sine tones made in the page; the program's sound settings do not apply.
  function chime() {
    try {
      const AC = globalThis.AudioContext || globalThis.webkitAudioContext;
      if (!AC) return;
      if (!audio) audio = new AC();
      if (audio.state === 'suspended' && typeof audio.resume === 'function') audio.resume().catch(() => {});
      const t0 = audio.currentTime;
      for (const [freq, at] of [[880, 0], [1320, 0.16]]) {
        const osc = audio.createOscillator();
        const gain = audio.createGain();
        osc.type = 'sine';
        osc.frequency.value = freq;
        gain.gain.setValueAtTime(0.0001, t0 + at);
        gain.gain.exponentialRampToValueAtTime(0.18, t0 + at + 0.02);
        gain.gain.exponentialRampToValueAtTime(0.0001, t0 + at + 0.28);
        osc.connect(gain);
        gain.connect(audio.destination);
        osc.start(t0 + at);
        osc.stop(t0 + at + 0.3);
      }
    } catch (_) { /* no sound device */ }
  }

  async function runArchive() {
    if (timers.archive) clearTimeout(timers.archive);
    timers.archive = null;
    const e = epoch;
    const ran = await syncArchive({
      archive: S.archive, files: teachFiles(), role: () => (e === epoch ? S.role : 'none'), teach: svc, root: downloadRoot(),
      transfer: transferOpts(), paint: () => { if (e === epoch) repaint(); },
    });
    if (e !== epoch) return;
    repaint();
    if (S.role === 'teacher' && (ran || !S.archive.running)) timers.archive = setTimeout(runArchive, ARCHIVE_EVERY_MS);
  }

  // ── Loads ───────────────────────────────────────────────────────────────────────────
  // Background loads (quiet) keep the data shown when they fail; loads the user asked for
  // say so in the status line.
  async function load(key, path, apply, quiet, failText) {
    const e = epoch;
    S.loading[key] = true;
    if (!quiet) repaint();
    try {
      const r = await svc(path);
      if (e !== epoch) return false;
      apply(r && typeof r === 'object' ? r : {});
      return true;
    } catch (err) {
      if (e !== epoch) return false;
      if (!quiet && failText) setStatus(failText + errText(err), 'err');
      return false;
    } finally {
      if (e === epoch) { S.loading[key] = false; repaint(); }
    }
  }
  const byActivity = (a, b) => String(a && a.lastActivityAt || '').localeCompare(String(b && b.lastActivityAt || ''));
  const loadMine = (quiet) => load('mine', 'questions', (r) => {
    S.questions = arr(r.questions);
    if (r.todayUsed !== undefined && S.me) S.me.todayUsed = r.todayUsed;
  }, quiet, '没拉到我的提问：');
  const loadOpenQ = (id, quiet) => load('openQ', 'questions/one?id=' + enc(id), (r) => {
    if (r.question && S.openQ && idEq(S.openQ.id, id)) S.openQ = r.question;
  }, quiet, '打不开这条提问：');
  const loadInbox = (quiet) => load('inbox', 'teacher/questions?status=pending', (r) => {
    S.inbox = arr(r.questions).slice().sort(byActivity);
    if (Array.isArray(r.courses)) S.courses = r.courses;
  }, quiet, '没拉到待回复：');
  function allPath() {
    const q = ['status=' + (S.listMode === 'solved' ? 'solved' : '')];
    if (S.filters.courseId) q.push('courseId=' + enc(S.filters.courseId));
    if (S.filters.q) q.push('q=' + enc(S.filters.q));
    return 'teacher/questions?' + q.join('&');
  }
  const loadAll = (quiet) => load('all', allPath(), (r) => {
    S.all = arr(r.questions);
    if (Array.isArray(r.courses)) S.courses = r.courses;
  }, quiet, '没拉到提问：');
  const loadTQ = (id, quiet) => load('tq', 'teacher/question?id=' + enc(id), (r) => {
    if (r.question && S.tq && idEq(S.tq.id, id)) S.tq = r.question;
  }, quiet, '打不开这条提问：');
  const loadStats = (quiet) => load('stats', 'stats', (r) => { S.stats = r; }, quiet, '');
  const loadClass = (quiet) => load('cls', 'class/mine', (r) => { S.cls = Object.assign({}, r, { open: !!r.open }); }, quiet, '');
  const loadCtl = (quiet) => load('ctl', 'class/teacher/state', (r) => { S.ctl = r; }, quiet, '');
  const loadFiles = (quiet) => load('files', 'class/teacher/files?filter=' + enc(S.fileFilter) + (S.sessionId ? '&sessionId=' + enc(S.sessionId) : ''), (r) => {
    S.files = arr(r.items);
    S.sessions = arr(r.sessions);
  }, quiet, '没拉到学生发来的图：');

  // What opening the page needs of the role's data.
  function openLoads() {
    if (S.role === 'teacher') {
      if (!S.inbox) loadInbox(true);
      loadCtl(true);
      if (!S.files) loadFiles(true);
      if (!S.stats) loadStats(true);
    } else if (S.role === 'student') {
      if (!S.questions) loadMine(true);
      loadClass(true);
      if (!S.stats) loadStats(true);
    }
  }

  // ── Navigation ──────────────────────────────────────────────────────────────────────
  function select(view, how) {
    if (!tabsOf(S.role).some((t) => t.id === view)) return;
    if (view === S.view) {
      if (how !== 'click') return;
      if (view === 'answer') S.tq = null;
      if (view === 'mine') S.openQ = null;
    }
    S.view = view;
    if (view === 'stats') loadStats(false);
    if (view === 'collect') { loadCtl(false); loadFiles(false); }
    if (view === 'class') loadClass(false);
    if (view === 'answer' && S.listMode !== 'pending') loadAll(false);
    paintPage(true);
    if (page && page.body) page.body.scrollTop = 0;
  }
  // A switch the card asks for itself goes through the host's navigation while it is open.
  function goView(view) {
    if (hostCall('selectTab', view) === true) return;
    select(view, 'api');
  }

  // ══ Drawing ══════════════════════════════════════════════════════════════════════════

  function el(tag, className, parent, value) {
    const n = globalThis.document.createElement(tag);
    if (className) n.className = className;
    if (value !== undefined && value !== null) n.textContent = String(value);
    if (parent) parent.appendChild(n);
    return n;
  }
  function btn(parent, label, onClick, className, act) {
    const b = el('button', 'tc-btn' + (className ? ' ' + className : ''), parent, label);
    b.type = 'button';
    if (act) b.setAttribute('data-tc-act', act);
    if (onClick) b.addEventListener('click', (e) => { try { onClick(e); } catch (err) { report(err); } });
    return b;
  }
  function chip(parent, label, on, onClick, act) {
    const c = btn(parent, label, onClick, 'tc-chip' + (on ? ' on' : ''), act);
    c.setAttribute('aria-pressed', on ? 'true' : 'false');
    return c;
  }
  const note = (parent, t, cls) => el('p', 'tc-note' + (cls ? ' ' + cls : ''), parent, t);
  const safeImage = (url) => /^(https?:|data:image\/|blob:)/i.test(text(url));

  // ── Texts ───────────────────────────────────────────────────────────────────────────
  const now = () => (typeof host.now === 'function' ? host.now() : Date.now());
  function timeText(when, at) {
    if (when === undefined || when === null || when === '') return '';
    const d = new Date(when);
    if (isNaN(d.getTime())) return '';
    const n = new Date(at === undefined ? now() : at);
    const hm = p2(d.getHours()) + ':' + p2(d.getMinutes());
    if (d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate()) return '今天 ' + hm;
    return (d.getMonth() + 1) + '月' + d.getDate() + '日 ' + hm;
  }
  function waitText(since, at) {
    const t = new Date(since).getTime();
    if (!Number.isFinite(t)) return '';
    const m = ((at === undefined ? now() : at) - t) / 60000;
    if (m < 1) return '刚刚';
    if (m < 60) return Math.floor(m) + ' 分钟';
    if (m < 1440) return Math.floor(m / 60) + ' 小时';
    return Math.floor(m / 1440) + ' 天';
  }
  function minutesText(m) {
    if (m === null || m === undefined || !Number.isFinite(Number(m))) return '—';
    const v = Number(m);
    if (v < 60) return Math.max(1, Math.round(v)) + ' 分钟';
    const h = v / 60;
    return (h < 10 ? (Math.round(h * 10) / 10).toFixed(1) : String(Math.round(h))) + ' 小时';
  }
  const rateText = (r) => (r === null || r === undefined || !Number.isFinite(Number(r)) ? '—' : Math.round(Number(r) * 100) + '%');
  const statusText = (map, v) => (Object.prototype.hasOwnProperty.call(map, v) ? map[v] : text(v));

  function presence() {
    const p = S.teacherStatus && typeof S.teacherStatus === 'object' ? S.teacherStatus : null;
    const office = p && p.office && typeof p.office === 'object' ? p.office : {};
    if (!p) return { state: 'offline', label: '老师不在线', office: { label: DEFAULT_OFFICE, open: false } };
    return { state: text(p.state) || 'offline', label: text(p.label) || statusText(Object.fromEntries(PRESENCE), p.state) || '老师不在线', office: { label: text(office.label) || DEFAULT_OFFICE, open: !!office.open } };
  }
  function pill(parent, compact) {
    const p = presence();
    const n = el('span', 'tc-pill tc-pill-' + p.state + (compact ? ' compact' : ''), parent);
    el('span', 'tc-dot', n);
    el('span', 'tc-pill-label', n, p.label);
    if (!compact) el('span', 'tc-pill-office', n, '答疑时间 ' + p.office.label);
    return n;
  }

  function storageLine(ctl) {
    const s = ctl && ctl.storage;
    if (!s || !s.fresh) return { t: '仙宫云收图服务最近没报到，剩余空间未知（可能还没部署或连不上）。', kind: 'warn' };
    let t = '仙宫云剩 ' + mb(s.free) + (s.total ? ' / ' + mb(s.total) : '');
    if (s.level === 'stop') t += '：低于 ' + text(s.stopGb) + 'GB，已经自动停收，先清理（取消存档 / 等过期删除）';
    else if (s.level === 'warn') t += '：低于 ' + text(s.warnGb) + 'GB，该清理了';
    return { t, kind: s.level === 'stop' ? 'err' : s.level === 'warn' ? 'warn' : '' };
  }

  function drawStatus(node) {
    node.textContent = '';
    const t = S.status || S.error;
    const kind = S.status ? S.statusKind : (S.error ? 'warn' : '');
    node.textContent = t;
    node.dataset.kind = kind || '';
    node.hidden = !t;
  }

  // ── Face ────────────────────────────────────────────────────────────────────────────
  function renderFace(node) {
    if (!node) return;
    faces.add(node);
    drawFace(node);
    if (signedIn() && !S.me && !S.loadingMe) refresh();
  }
  function drawFaces() {
    for (const n of Array.from(faces)) {
      if (!n.isConnected) { faces.delete(n); continue; }
      try { drawFace(n); } catch (e) { report(e); }
    }
  }
  function drawFace(node) {
    node.textContent = '';
    const face = el('div', 'tc-face', node);
    face.dataset.role = S.role;
    if (!signedIn()) {
      note(face, '登录后才能用授课卡。');
      btn(face, '去登录', () => hostCall('login'), 'tc-primary', 'login');
    } else if (S.role === 'teacher') {
      const big = el('div', 'tc-face-big', face);
      el('b', '', big, S.pending);
      el('span', '', big, '条待回复');
      pill(face, true);
      const sess = S.ctl && S.ctl.session;
      if (sess) note(face, '正在收图：' + text(sess.courseName) + ' · ' + (Number(sess.files) || 0) + ' 个文件');
      const st = S.ctl && S.ctl.storage;
      if (st && (st.level === 'warn' || st.level === 'stop')) note(face, '仙宫云只剩 ' + mb(st.free) + (st.level === 'stop' ? '，已经停收，赶紧清理' : '，该清理了'), 'warn');
      const row = el('div', 'tc-row', face);
      btn(row, '去回复', () => hostCall('navigate', 'answer'), 'tc-primary', 'face-answer');
      btn(row, '上课收图', () => hostCall('navigate', 'collect'), '', 'face-collect');
    } else if (S.role === 'student') {
      pill(face, false);
      const collecting = !!(S.cls && S.cls.open);
      if (collecting) note(face, '老师正在收图：' + text(S.cls.courseName));
      if (S.unread > 0) note(face, '老师回复了你 ' + S.unread + ' 条，去看看', 'ok');
      const row = el('div', 'tc-row', face);
      if (collecting) btn(row, '发图给老师', () => hostCall('navigate', 'class'), 'tc-primary', 'face-class');
      btn(row, '我要提问', () => hostCall('navigate', 'ask'), collecting ? '' : 'tc-primary', 'face-ask');
      btn(row, '我的提问' + (S.unread > 0 ? '（' + S.unread + '）' : ''), () => hostCall('navigate', 'mine'), '', 'face-mine');
    } else {
      note(face, '授课卡是给在读学员和老师用的。');
    }
    drawStatus(el('p', 'tc-status', face));
  }

  // ── Page frame ──────────────────────────────────────────────────────────────────────
  function renderPage(body, anchor) {
    if (!body) return () => {};
    if (page && typeof page.detach === 'function') page.detach();
    const root = el('div', 'tc-page', body);
    root.setAttribute('data-teach-page', '');
    const statusEl = el('div', 'tc-status tc-sticky', root);
    statusEl.setAttribute('role', 'status');
    const section = el('section', 'tc-sec', root);
    const p = { body, root, statusEl, section, sig: null, threadKey: '', upper: null, detach: null };
    const onPaste = (e) => pasteTo(lastBox, e);
    root.addEventListener('paste', onPaste);
    p.detach = () => {
      root.removeEventListener('paste', onPaste);
      if (page === p) page = null;
    };
    page = p;
    const tabs = tabsOf(S.role);
    if (anchor && tabs.some((t) => t.id === anchor)) S.view = anchor;
    else if (!tabs.some((t) => t.id === S.view)) S.view = defaultView(S.role);
    paintPage(true);
    openLoads();
    if (signedIn() && !S.me) refresh();
    poke();
    return p.detach;
  }

  function repaint() {
    drawFaces();
    paintPage(false);
  }

  function sigOf(view) {
    const q = (x) => x && [x.id, x.status, arr(x.messages).length, arr(x.images).map((i) => [i.id, i.status, i.thumb, i.archived, S.qdl[i.id] ? [S.qdl[i.id].state, S.qdl[i.id].got] : 0]), x.transferred];
    const rows = (list) => (list ? list.map((x) => [x.id, x.status, x.unread, x.lastActivityAt]) : null);
    const a = S.archive;
    switch (view) {
      case 'home': return [presence().state, presence().office.open, S.unread, !!(S.cls && S.cls.open), S.cls && S.cls.courseName, S.stats && [S.stats.replyRate, S.stats.avgReplyMinutes, S.stats.solveRate], guideSeen('student')];
      case 'ask': return [S.wiz.step, S.wiz.v, S.wiz.courseId, S.wiz.category, !!S.me, !!template(), quotaLeft(), presence().office.open];
      case 'mine': return S.openQ ? ['t', q(S.openQ)] : ['l', rows(S.questions), !!S.loading.mine];
      case 'answer': return S.tq ? ['t', q(S.tq)] : ['l', S.listMode, S.filters, rows(S.listMode === 'pending' ? S.inbox : S.all), S.pending, guideSeen('teacher'), !!(S.loading.inbox || S.loading.all), S.courses.length];
      case 'collect': {
        const c = S.ctl || {};
        return [c.session || null, c.storage ? [c.storage.fresh, c.storage.level, c.storage.free] : null, c.intakeUrl || '', S.files, S.fileFilter, S.sessionId, S.sessions.length, S.revealAll, S.reveal, S.downloads, !!S.ctl, !!S.loading.files];
      }
      case 'class': return [S.cls, S.uploads.map((u) => [u.state, u.got, u.error])];
      case 'stats': {
        if (!S.stats) return null;
        const { generatedAt, updatedAt, at, ...rest } = S.stats;
        return rest;
      }
      case 'status': return [presence(), S.ctl ? [S.ctl.storage || null, S.ctl.archived || null, S.ctl.keepDays] : null, [a.running, a.done, a.total, a.missing, a.error, a.at]];
      default: return '';
    }
  }
  const signature = (view) => view + '|' + JSON.stringify(sigOf(view));
  const threadOf = (view) => (view === 'mine' && S.role === 'student' ? S.openQ : view === 'answer' && S.role === 'teacher' ? S.tq : null);

  // Redraws the open page when what it shows changed; in the thread view of the same
  // question only the upper part, so a reply being typed stays as it is.
  function paintPage(force) {
    const p = page;
    if (!p) return;
    if (!p.root.isConnected) { p.detach(); return; }
    drawStatus(p.statusEl);
    const view = S.view;
    const sig = signature(view);
    if (!force && sig === p.sig) return;
    p.sig = sig;
    const top = p.body.scrollTop;
    p.section.setAttribute('data-sec-anchor', view);
    p.section.dataset.view = view;
    const thread = threadOf(view);
    const key = thread ? view + ':' + thread.id : '';
    try {
      if (thread && key === p.threadKey && p.upper && p.upper.isConnected) {
        p.upper.textContent = '';
        drawThreadUpper(p.upper, thread);
      } else {
        p.section.textContent = '';
        p.threadKey = '';
        p.upper = null;
        if (thread) { drawThread(p.section, thread, p); p.threadKey = key; } else drawView(view, p.section);
      }
    } catch (e) {
      p.section.textContent = '';
      p.threadKey = '';
      p.upper = null;
      el('p', 'tc-err', p.section, '这一页没画出来：' + errText(e));
      report(e);
    }
    p.body.scrollTop = top;
  }

  function drawView(view, sec) {
    if (!signedIn()) { note(sec, '登录后才能用授课卡。'); btn(sec, '去登录', () => hostCall('login'), 'tc-primary', 'login'); return; }
    if (S.role === 'none') { note(sec, S.loadingMe ? '正在拉…' : '授课卡是给在读学员和老师用的。'); return; }
    const views = {
      home: drawHome, ask: drawAsk, mine: drawMine, class: drawClass, stats: drawStats, guide: (s) => drawGuide(s, false),
      answer: drawAnswer, collect: drawCollect, status: drawTeacherStatus,
    };
    const fn = views[view];
    if (fn) fn(sec);
  }

  // ── Guide ───────────────────────────────────────────────────────────────────────────
  function drawGuide(parent, compact) {
    const role = S.role === 'teacher' ? 'teacher' : 'student';
    if (compact && guideSeen(role)) return;
    const g = GUIDE[role];
    const box = el('div', 'tc-guide' + (compact ? ' compact' : ''), parent);
    el('h4', '', box, g.title);
    for (const [title, body] of g.steps) {
      const step = el('div', 'tc-guide-step', box);
      el('b', '', step, title);
      el('p', '', step, body);
    }
    if (compact) btn(box, '知道了', () => { writeKey(GUIDE_KEY + role, 'true'); paintPage(true); }, '', 'guide-ok');
    else note(box, g.note);
  }

  // ── Student home ────────────────────────────────────────────────────────────────────
  function bigButton(parent, title, sub, onClick, hot, act) {
    const b = btn(parent, '', onClick, 'tc-big' + (hot ? ' hot' : ''), act);
    el('b', '', b, title);
    el('span', '', b, sub);
    return b;
  }
  function drawHome(sec) {
    drawGuide(sec, true);
    pill(sec, false);
    const p = presence();
    if (!p.office.open) note(sec, '现在不是答疑时间。可以先提问，老师会在下一个答疑时段（' + p.office.label + '）回复。');
    const grid = el('div', 'tc-bigs', sec);
    if (S.cls && S.cls.open) bigButton(grid, '上课发图', '老师正在收「' + text(S.cls.courseName) + '」的图，点这里发', () => goView('class'), true, 'home-class');
    bigButton(grid, '我要提问', '四步把问题说清楚', () => goView('ask'), false, 'home-ask');
    bigButton(grid, '我的提问', S.unread > 0 ? '老师回复了你 ' + S.unread + ' 条' : '看回复、追问、点解决', () => goView('mine'), S.unread > 0, 'home-mine');
    const st = S.stats;
    if (st) {
      const link = btn(sec, '老师最近 30 天：回复率 ' + rateText(st.replyRate) + ' · 平均 ' + minutesText(st.avgReplyMinutes) + ' 回复 · 解决率 ' + rateText(st.solveRate) + ' ›', () => goView('stats'), 'tc-link', 'home-stats');
      link.title = '看老师答疑情况';
    }
  }

  // ── File sources and attachment boxes ───────────────────────────────────────────────
  const ACCEPTED = new Set(PICK_ACCEPT.split(',').map((x) => x.slice(1)));
  const extOf = (name) => { const m = /\.([A-Za-z0-9]+)$/.exec(text(name)); return m ? m[1].toLowerCase() : ''; };
  function fileSource(file, name) {
    return {
      name: name || text(file.name), size: Number(file.size) || 0,
      read: async (offset, length) => new Uint8Array(await file.slice(offset, offset + length).arrayBuffer()),
    };
  }
  const bridgeOrFail = (action, params, ms) => (typeof host.bridge === 'function' ? host.bridge(action, params, ms) : Promise.reject(new Error('PS 插件没连上')));
  const template = () => (S.me && S.me.template && typeof S.me.template === 'object' ? S.me.template : null);

  // A paste carrying an image file adds its first image once, wherever it is caught first.
  function pasteTo(box, e) {
    if (!e || e.__tcTaken) return;
    const files = Array.from((e.clipboardData && e.clipboardData.files) || []);
    const file = files.find((f) => /^image\//.test(text(f.type)));
    if (!file) return;
    e.__tcTaken = true;
    e.preventDefault();
    if (!box) return;
    const stamp = new Date(now());
    const name = '截图-' + [stamp.getHours(), stamp.getMinutes(), stamp.getSeconds()].map(p2).join('') + (file.type === 'image/jpeg' ? '.jpg' : '.png');
    addTo(box, async () => fileSource(file, name));
  }

  function picker(parent, label, sub, onFiles, act) {
    const input = el('input', '', parent);
    input.type = 'file';
    input.multiple = true;
    input.accept = PICK_ACCEPT;
    input.hidden = true;
    input.addEventListener('change', () => {
      const list = Array.from(input.files || []).filter((f) => ACCEPTED.has(extOf(f.name)));
      input.value = '';
      if (list.length) onFiles(list);
    });
    const b = sub ? bigButton(parent, label, sub, () => input.click(), false, act) : btn(parent, label, () => input.click(), '', act);
    return { input, button: b };
  }

  async function addTo(box, make, preparing) {
    const e = epoch;
    lastBox = box;
    let src;
    try {
      if (preparing) setStatus(preparing, '');
      src = await make();
    } catch (err) {
      if (e === epoch) setStatus(errText(err), 'err');
      return;
    }
    if (e !== epoch) { if (src && src.cleanup) src.cleanup(); return; }
    if (preparing) setStatus('', '');
    const t = template();
    await box.add(src, { teach: svc, imageMaxMb: t && t.imageMaxMb, status: (m, k) => setStatus(m, k), paint: () => paintBox(box), transfer: transferOpts() });
    if (e === epoch) paintBox(box);
  }
  const SOURCES = [
    ['发当前 PS 文件', 'box-doc', () => currentDocSource(host, teachFiles()), '正在让 Photoshop 另存一份 PSD 副本（不动你的原文件）…'],
    ['抓 PS 选区', 'box-sel', () => selectionSource(host), '正在抓 PS 选区…'],
    ['粘贴截图', 'box-clip', () => clipboardSource(), ''],
  ];
  function drawBox(parent, box) {
    const wrap = el('div', 'tc-box', parent);
    wrap.dataset.role = text(box.role);
    const touch = () => { lastBox = box; };
    wrap.addEventListener('pointerdown', touch);
    wrap.addEventListener('focusin', touch);
    wrap.addEventListener('paste', (e) => pasteTo(box, e));
    box._node = wrap;
    fillBox(wrap, box);
    return wrap;
  }
  function paintBox(box) {
    if (box && box._node && box._node.isConnected) fillBox(box._node, box);
  }
  function fillBox(wrap, box) {
    wrap.textContent = '';
    const head = el('div', 'tc-box-head', wrap);
    el('b', '', head, text(box.label) + (Number(box.min) > 0 ? '（至少 ' + box.min + ' 个）' : ''));
    if (box.tip) note(wrap, box.tip);
    const acts = el('div', 'tc-row', wrap);
    for (const [label, act, make, preparing] of SOURCES) btn(acts, label, () => addTo(box, make, preparing), '', act);
    picker(acts, '选文件', '', (list) => { for (const f of list) addTo(box, async () => fileSource(f)); }, 'box-pick');
    const items = el('div', 'tc-items', wrap);
    for (const it of box.items) {
      const row = el('div', 'tc-item tc-item-' + it.state, items);
      el('span', 'tc-item-name', row, (it.isProject ? '工程文件 · ' : '') + it.name);
      if (it.state === 'up') {
        el('span', 'tc-item-size', row, mb(it.got) + ' / ' + mb(it.size));
        bar(row, it.got, it.size);
      } else if (it.state === 'done') el('span', 'tc-item-size', row, mb(it.size) + ' · 传好了');
      else el('span', 'tc-item-err', row, it.error || '上传失败');
      if (it.state !== 'up') {
        btn(row, '移除', () => { box.items = box.items.filter((x) => x !== it); releasePreview(it.preview); paintBox(box); if (S.view === 'ask') S.wiz.v += 1; }, 'tc-mini', 'box-remove');
      }
    }
  }
  function bar(parent, got, size) {
    const b = el('div', 'tc-bar', parent);
    const fill = el('div', '', b);
    fill.style.width = Math.max(0, Math.min(100, size ? (got / size) * 100 : 0)).toFixed(1) + '%';
    return b;
  }

  // ── Student: ask wizard ─────────────────────────────────────────────────────────────
  const STEP_TITLES = ['选课程和问题分类', '按模板把问题写清楚', '加图 / 工程文件', '检查一遍再提交'];
  const optValue = (o) => (o && typeof o === 'object' ? text(o.value !== undefined ? o.value : o.id) : text(o));
  const optLabel = (o) => (o && typeof o === 'object' ? text(o.label !== undefined ? o.label : optValue(o)) : text(o));
  const visibleLength = (s) => Array.from(text(s).replace(/\s/g, '')).length;

  // The check of one template answer: the problem text, or '' when it will do.
  function fieldProblem(f, v) {
    const type = text(f && f.type) || 'text';
    if (type === 'text' || type === 'textarea') {
      const min = f.min === undefined || f.min === null ? 1 : Number(f.min);
      const n = visibleLength(v);
      if (n < min) return '还差 ' + (min - n) + ' 个字（至少 ' + min + ' 个）';
      if (f.max && text(v).length > Number(f.max)) return '超出了（最多 ' + f.max + ' 个字）';
      return '';
    }
    if (type === 'choice') return text(v) && arr(f.options).some((o) => optValue(o) === text(v)) ? '' : '要选一项';
    if (type === 'multi') return arr(v).length >= (f.min === undefined || f.min === null ? 1 : Number(f.min)) && arr(v).length > 0 ? '' : '至少选一项';
    if (type === 'lesson') return text(v) ? '' : '要选一项';
    return '';
  }
  function courseById(id) {
    const list = [...arr(S.me && S.me.courses), ...arr(S.courses)];
    return list.find((c) => c && idEq(c.id, id)) || null;
  }
  function categoryOf(id) {
    const t = template();
    return t ? arr(t.categories).find((c) => c && idEq(c.id, id)) || null : null;
  }
  function autoFacts(cat) {
    const ctx = hostCall('autoContext') || {};
    const out = {};
    for (const k of arr(cat && cat.auto)) if (AUTO_NAMES[k] && text(ctx[k])) out[k] = text(ctx[k]);
    return out;
  }
  function activeFields(cat) {
    const t = template();
    const auto = autoFacts(cat);
    return [...arr(t && t.common), ...arr(cat && cat.fields).filter((f) => !(f && typeof f.siteOnly === 'string' && auto[f.siteOnly]))].filter((f) => f && f.key);
  }
  function quotaLeft() {
    const me = S.me || {};
    const limit = me.dailyLimit === undefined || me.dailyLimit === null ? DEFAULT_LIMIT : Number(me.dailyLimit);
    return Math.max(0, limit - (Number(me.todayUsed) || 0));
  }
  function stepProblems(step) {
    const w = S.wiz;
    const cat = categoryOf(w.category);
    if (step === 1) return [...(w.courseId ? [] : ['选课程']), ...(cat ? [] : ['选分类'])];
    if (step === 2) return activeFields(cat).filter((f) => fieldProblem(f, w.fields[f.key])).map((f) => text(f.label || f.key));
    if (step === 3) {
      const out = [];
      for (const r of arr(cat && cat.images)) {
        const b = w.atts[r.role];
        if ((b ? b.done() : 0) < (Number(r.min) || 0)) out.push(text(r.label || r.role));
      }
      if (Object.values(w.atts).some((b) => b.busy())) out.push('等附件传完');
      return out;
    }
    return w.confirm ? [] : ['勾选「说清楚了」'];
  }
  const problemsUpTo = (step) => [1, 2, 3, 4].filter((s) => s <= step).flatMap(stepProblems);
  const bumpWizard = () => { S.wiz.v += 1; repaint(); };

  function pickCategory(id) {
    const w = S.wiz;
    if (idEq(w.category, id)) return;
    for (const b of Object.values(w.atts)) b.clear();
    w.category = text(id);
    w.atts = {};
    const cat = categoryOf(id);
    for (const r of arr(cat && cat.images)) if (r && r.role) w.atts[r.role] = attachmentBox({ role: r.role, label: text(r.label), min: Number(r.min) || 0, tip: text(r.tip) });
    w.atts.__project = attachmentBox({ role: 'project', label: '工程文件（选填）', min: 0, tip: '想让老师看图层、看你怎么修的，就点「发当前 PS 文件」。' });
    bumpWizard();
  }

  function drawAsk(sec) {
    const t = template();
    if (!t) { note(sec, '正在加载提问模板…'); return; }
    const w = S.wiz;
    const cat = categoryOf(w.category);
    const left = quotaLeft();
    const strip = el('div', 'tc-steps', sec);
    STEP_TITLES.forEach((title, i) => el('span', 'tc-step' + (i + 1 === w.step ? ' cur' : i + 1 < w.step ? ' done' : ''), strip, (i + 1) + ' ' + title));
    const body = el('div', 'tc-step-body', sec);
    if (w.step === 1) {
      note(body, '今天还能提 ' + left + ' 个问题（官网和软件合起来算）。同一件事在原来那条下面追问，不占名额。', left ? '' : 'warn');
      el('h5', '', body, '哪门课的问题');
      const courses = el('div', 'tc-row', body);
      for (const c of arr(S.me && S.me.courses)) chip(courses, text(c.name), idEq(c.id, w.courseId), () => { w.courseId = text(c.id); bumpWizard(); }, 'course');
      el('h5', '', body, '问的是哪一类');
      const cats = el('div', 'tc-cats', body);
      for (const c of arr(t.categories)) {
        const b = btn(cats, '', () => pickCategory(c.id), 'tc-cat' + (idEq(c.id, w.category) ? ' on' : ''), 'category');
        el('b', '', b, text(c.name));
        el('span', '', b, text(c.desc) || CATEGORY_DESC[c.id] || '');
      }
    } else if (w.step === 2) {
      const auto = autoFacts(cat);
      const names = Object.keys(AUTO_NAMES).filter((k) => auto[k]).map((k) => (k === 'appVersion' ? '软件版本 ' + auto[k] : AUTO_NAMES[k]));
      if (names.length) note(body, '软件会自动带上：' + names.join('、') + '（Key、密码这类会自动抹掉），这几样不用你写。');
      note(body, '每个框都要写够字数。照着下面的示例写，老师一眼就能看懂。');
      for (const f of activeFields(cat)) drawField(body, f);
    } else if (w.step === 3) {
      note(body, '有原图、结果图、PS 文件就一起发，老师能直接在 PS 里打开看。工程文件（PSD / RAW）最大 1GB，30 天后自动删（老师存档的除外）。');
      for (const r of arr(cat && cat.images)) if (w.atts[r.role]) drawBox(body, w.atts[r.role]);
      if (w.atts.__project) drawBox(body, w.atts.__project);
    } else {
      drawSummary(body, cat);
      const label = el('label', 'tc-confirm', body);
      const box = el('input', '', label);
      box.type = 'checkbox';
      box.checked = !!w.confirm;
      box.setAttribute('data-tc-act', 'confirm');
      box.addEventListener('change', () => { w.confirm = box.checked; bumpWizard(); });
      el('span', '', label, text(t.confirmText) || '说清楚了');
      const p = presence();
      if (!p.office.open) note(body, '现在不是答疑时间（' + p.office.label + '），提交后老师会在下一个答疑时段回复。');
    }
    const nav = el('div', 'tc-row tc-nav', sec);
    if (w.step >= 2) btn(nav, '上一步', () => { w.step -= 1; bumpWizard(); }, '', 'prev');
    if (w.step < 4) {
      btn(nav, '下一步', () => {
        const probs = stepProblems(w.step);
        if (probs.length) { setStatus('这一步还没完成：' + probs.join('、'), 'warn'); return; }
        w.step += 1;
        setStatus('', '');
        bumpWizard();
      }, 'tc-primary', 'next');
    } else {
      const submit = btn(nav, w.sending ? '正在提交…' : '提交问题', () => submitAsk(), 'tc-primary', 'submit');
      submit.disabled = w.sending || left === 0;
      if (left === 0) note(nav, '今天的 5 个提问用完了，明天 0 点后再提；可以在原来的提问下面追问', 'warn');
      const open = problemsUpTo(4);
      if (open.length) note(sec, '还差：' + open.join('、'), 'warn');
    }
  }

  function drawField(parent, f) {
    const w = S.wiz;
    const wrap = el('div', 'tc-field', parent);
    wrap.dataset.key = text(f.key);
    const label = el('div', 'tc-field-label', wrap);
    el('span', '', label, text(f.label || f.key));
    const check = el('span', 'tc-check', label);
    const update = () => {
      const p = fieldProblem(f, w.fields[f.key]);
      check.textContent = p ? '· ' + p : '· 可以了';
      check.dataset.ok = p ? '' : '1';
    };
    const type = text(f.type) || 'text';
    if (type === 'text' || type === 'textarea') {
      const input = el(type === 'textarea' ? 'textarea' : 'input', 'tc-input', wrap);
      if (type === 'text') input.type = 'text';
      if (f.hint) input.placeholder = text(f.hint);
      if (f.max) input.maxLength = Number(f.max);
      input.value = text(w.fields[f.key]);
      // Typing does not redraw the step, so the caret stays where it is.
      input.addEventListener('input', () => { w.fields[f.key] = input.value; update(); });
    } else if (type === 'choice' || type === 'multi') {
      const row = el('div', 'tc-row', wrap);
      for (const o of arr(f.options)) {
        const v = optValue(o);
        const on = type === 'multi' ? arr(w.fields[f.key]).includes(v) : text(w.fields[f.key]) === v;
        chip(row, optLabel(o), on, () => {
          if (type === 'multi') {
            const list = arr(w.fields[f.key]).slice();
            w.fields[f.key] = on ? list.filter((x) => x !== v) : [...list, v];
          } else w.fields[f.key] = v;
          bumpWizard();
        }, 'option');
      }
    } else if (type === 'lesson') {
      const row = el('div', 'tc-row', wrap);
      const course = courseById(w.courseId);
      const lessons = [{ id: 'none', label: '不对应具体某次' }, ...arr(course && course.lessons)];
      for (const l of lessons) chip(row, text(l.label || l.id), text(w.fields[f.key]) === text(l.id), () => { w.fields[f.key] = text(l.id); bumpWizard(); }, 'lesson');
    }
    if (f.example) note(wrap, '像这样写：' + text(f.example), 'tc-example');
    update();
  }

  function answerText(f, v) {
    const type = text(f && f.type);
    if (type === 'multi') return arr(v).join('、');
    if (type === 'choice') { const o = arr(f.options).find((x) => optValue(x) === text(v)); return o ? optLabel(o) : text(v); }
    if (type === 'lesson') {
      if (text(v) === 'none') return '不对应具体某次';
      const course = courseById(S.wiz.courseId);
      const l = arr(course && course.lessons).find((x) => idEq(x.id, v));
      return l ? text(l.label) : text(v);
    }
    return text(v);
  }
  function attachmentCounts() {
    let images = 0;
    let projects = 0;
    for (const b of Object.values(S.wiz.atts)) for (const it of b.items) if (it.state === 'done') { if (it.isProject) projects += 1; else images += 1; }
    return { images, projects };
  }
  function drawSummary(parent, cat) {
    const w = S.wiz;
    const dl = el('dl', 'tc-summary', parent);
    const row = (k, v) => { el('dt', '', dl, k); el('dd', '', dl, v); };
    const course = courseById(w.courseId);
    row('课程 / 分类', text(course && course.name) + ' · ' + text(cat && cat.name));
    for (const f of activeFields(cat)) row(text(f.label || f.key), answerText(f, w.fields[f.key]));
    const n = attachmentCounts();
    row('附件', n.images + ' 张图' + (n.projects ? ' · ' + n.projects + ' 个工程文件' : ''));
  }

  async function submitAsk() {
    const w = S.wiz;
    if (w.sending) return;
    const probs = problemsUpTo(4);
    if (probs.length) { setStatus('还没填完：' + probs.join('、'), 'warn'); return; }
    const cat = categoryOf(w.category);
    const e = epoch;
    const fields = {};
    for (const f of activeFields(cat)) fields[f.key] = w.fields[f.key] === undefined ? (f.type === 'multi' ? [] : '') : w.fields[f.key];
    const images = Object.values(w.atts).flatMap((b) => b.list());
    w.sending = true;
    bumpWizard();
    try {
      const r = (await post('questions/ask', { courseId: w.courseId, category: w.category, fields, confirm: true, auto: autoFacts(cat), images })) || {};
      if (e !== epoch) return;
      for (const b of Object.values(w.atts)) b.clear();
      S.wiz = { step: 1, courseId: w.courseId, category: '', fields: {}, atts: {}, confirm: false, sending: false, v: w.v + 1 };
      setStatus(text(r.message) || '提交成功', 'ok');
      await loadMine(true);
      if (e !== epoch) return;
      if (r.id !== undefined && r.id !== null) {
        S.openQ = arr(S.questions).find((q) => idEq(q.id, r.id)) || { id: r.id };
        loadOpenQ(r.id, true);
      }
      goView('mine');
    } catch (err) {
      if (e !== epoch) return;
      w.sending = false;
      setStatus('没提交成功：' + errText(err), 'err');
      bumpWizard();
    }
  }

  // ── Question rows, threads, attachments, reply box ──────────────────────────────────
  function emailShown(id, student) {
    const s = student || {};
    return S.revealAll !== !!S.reveal[id] ? text(s.email || s.emailMasked) : text(s.emailMasked || '');
  }
  function studentText(q) {
    const s = q.student || {};
    return [text(s.name), emailShown(q.id, s)].filter(Boolean).join(' ');
  }
  const waiting = (q) => q.status === 'submitted' || q.status === 'read';
  function clickable(node, onOpen) {
    node.tabIndex = 0;
    node.setAttribute('role', 'button');
    node.addEventListener('click', () => { try { onOpen(); } catch (e) { report(e); } });
    node.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); onOpen(); } });
  }
  function qRow(parent, q) {
    const teacher = S.role === 'teacher';
    const row = el('div', 'tc-qrow' + (q.unread ? ' unread' : ''), parent);
    row.dataset.id = text(q.id);
    clickable(row, () => openThread(q));
    const top = el('div', 'tc-qrow-top', row);
    el('b', 'tc-qtitle', top, text(q.title) || '（没写标题）');
    const tags = el('span', 'tc-tags', top);
    if (Number(q.imageCount) > 0) el('span', 'tc-tag', tags, '图 ' + q.imageCount);
    if (Number(q.projectCount) > 0) el('span', 'tc-tag', tags, '工程 ' + q.projectCount);
    el('span', 'tc-tag tc-st-' + text(q.status), tags, statusText(Q_STATUS, q.status));
    let meta;
    if (teacher) {
      meta = [q.categoryName, q.courseName, studentText(q), statusText(Q_SOURCE, q.source)].map(text).filter(Boolean).join(' · ');
      meta += waiting(q) ? ' · 等了 ' + waitText(q.lastActivityAt || q.createdAt) : ' · ' + timeText(q.lastActivityAt);
    } else {
      meta = [q.categoryName, q.courseName, timeText(q.createdAt)].map(text).filter(Boolean).join(' · ') + (q.unread ? ' · 老师回复了' : '');
    }
    el('div', 'tc-meta', row, meta);
  }
  function openThread(q) {
    if (S.role === 'teacher') { S.tq = q; paintPage(true); loadTQ(q.id, false); } else { S.openQ = q; paintPage(true); loadOpenQ(q.id, false); }
  }
  function closeThread() {
    if (S.role === 'teacher') S.tq = null; else S.openQ = null;
    paintPage(true);
  }
  function fieldDef(q, key) {
    const t = template();
    const cat = categoryOf(q.category);
    return [...arr(cat && cat.fields), ...arr(t && t.common), ...arr(t && t.categories).flatMap((c) => arr(c && c.fields))].find((f) => f && f.key === key) || null;
  }
  function lessonLabel(q, key, v) {
    if (text(v) === 'none') return '不对应具体某次';
    const own = q.fields && q.fields[key + 'Label'];
    if (own) return text(own);
    for (const c of [...arr(S.me && S.me.courses), ...arr(S.courses)]) {
      const l = arr(c && c.lessons).find((x) => idEq(x.id, v));
      if (l) return text(l.label);
    }
    return text(v);
  }

  function drawThread(sec, q, p) {
    const upper = el('div', 'tc-thread', sec);
    p.upper = upper;
    drawThreadUpper(upper, q);
    drawReplyBox(el('div', 'tc-reply', sec), q);
  }
  function drawThreadUpper(up, q) {
    const teacher = S.role === 'teacher';
    const nav = el('div', 'tc-row tc-thread-nav', up);
    btn(nav, '← 返回列表', closeThread, '', 'back');
    if (teacher) {
      const list = arr(S.listMode === 'pending' ? S.inbox : S.all);
      const i = list.findIndex((x) => x && idEq(x.id, q.id));
      if (i >= 0) {
        el('span', 'tc-pos', nav, (i + 1) + ' / ' + list.length);
        btn(nav, '上一条', () => openThread(list[i - 1]), '', 'prev-q').disabled = i === 0;
        btn(nav, '下一条', () => openThread(list[i + 1]), '', 'next-q').disabled = i === list.length - 1;
      }
    }
    const head = el('div', 'tc-thread-head', up);
    el('h3', 'tc-qtitle', head, text(q.title) || '（没写标题）');
    el('span', 'tc-tag tc-st-' + text(q.status), head, statusText(Q_STATUS, q.status));
    let meta = [q.categoryName, q.courseName, timeText(q.createdAt), statusText(Q_SOURCE, q.source)].map(text).filter(Boolean).join(' · ');
    if (teacher) {
      const who = studentText(q);
      if (who) meta += ' · ' + who;
      if (waiting(q)) meta += ' · 等了 ' + waitText(q.lastActivityAt || q.createdAt);
    }
    el('div', 'tc-meta', up, meta);
    const imgs = arr(q.images);
    const first = el('div', 'tc-msg tc-msg-q', up);
    el('div', 'tc-msg-head', first, (teacher ? '学员' : '我') + ' · 提问 · ' + timeText(q.createdAt));
    const fields = q.fields && typeof q.fields === 'object' ? q.fields : null;
    if (fields) {
      const dl = el('dl', 'tc-answers', first);
      for (const [k, v] of Object.entries(fields)) {
        if (k === 'title' || /Label$/.test(k)) continue;
        const def = fieldDef(q, k);
        el('dt', '', dl, text(def && def.label) || k);
        el('dd', '', dl, k === 'lesson' || (def && def.type === 'lesson') ? lessonLabel(q, k, v) : Array.isArray(v) ? v.map(text).join('、') : text(v));
      }
    } else if (q.content) el('p', 'tc-msg-text', first, text(q.content));
    const auto = q.auto && typeof q.auto === 'object' ? q.auto : {};
    if (auto.appVersion || auto.preset) {
      const dl = el('dl', 'tc-answers tc-auto', first);
      if (auto.appVersion) { el('dt', '', dl, '软件版本（自动）'); el('dd', '', dl, text(auto.appVersion)); }
      if (auto.preset) { el('dt', '', dl, '预设和参数（自动）'); el('dd', '', dl, text(auto.preset)); }
    }
    if (teacher && auto.diagnostics) {
      const fold = el('details', 'tc-diag', first);
      el('summary', '', fold, '诊断信息');
      el('pre', '', fold, text(auto.diagnostics));
    }
    drawAtts(first, imgs.filter((i) => !i.messageId));
    for (const m of arr(q.messages)) {
      const box = el('div', 'tc-msg tc-msg-' + text(m.role), up);
      el('div', 'tc-msg-head', box, [text(m.author), timeText(m.createdAt)].filter(Boolean).join(' · '));
      el('p', 'tc-msg-text', box, text(m.content));
      drawAtts(box, imgs.filter((i) => idEq(i.messageId, m.id)));
    }
    if (!teacher && q.status === 'replied') note(up, '老师的回复解决了你的问题？点下面的「解决了」，这会算进老师的解决率。', 'ok');
    if (page && page.replyActs && page.replyActs.isConnected) drawReplyActs(page.replyActs, q, draftOf(q));
  }

  function drawAtts(parent, imgs) {
    if (!imgs.length) return;
    const wrap = el('div', 'tc-atts', parent);
    for (const img of imgs) drawAtt(wrap, img);
  }
  function putThumb(path, entry) {
    if (thumbs.size >= THUMB_CACHE) {
      const oldest = thumbs.keys().next().value;
      const gone = thumbs.get(oldest);
      thumbs.delete(oldest);
      if (gone) releasePreview(gone.url);
    }
    thumbs.set(path, entry);
  }
  function showThumb(node, entry) {
    node.textContent = '';
    if (entry.state === 'ok' && safeImage(entry.url)) { const img = el('img', '', node); img.alt = ''; img.src = entry.url; } else node.textContent = entry.state === 'loading' ? '…' : '图';
  }
  function loadThumb(node, path) {
    let entry = thumbs.get(path);
    if (!entry) {
      entry = { state: 'loading', url: '', wait: null };
      putThumb(path, entry);
      const b = backend();
      entry.wait = Promise.resolve(b && typeof b.teachImage === 'function' ? b.teachImage(path) : Promise.reject(new Error('none')))
        .then((url) => { entry.state = 'ok'; entry.url = text(url); }, () => { entry.state = 'err'; });
    }
    showThumb(node, entry);
    if (entry.state === 'loading') entry.wait.then(() => { if (node.isConnected) showThumb(node, entry); });
  }
  function busyLabel(track) {
    return track && track.state === 'downloading' ? '下载中…' : track && track.state === 'opening' ? '正在打开…' : '';
  }
  function trackLine(parent, track) {
    if (!track) return;
    if (track.state === 'downloading') { el('span', 'tc-item-size', parent, mb(track.got) + (track.size ? ' / ' + mb(track.size) : '')); bar(parent, track.got, track.size); }
    if (track.state === 'error') el('span', 'tc-item-err', parent, track.error);
  }
  function drawAtt(parent, img) {
    const teacher = S.role === 'teacher';
    const card = el('div', 'tc-att', parent);
    card.dataset.id = text(img.id);
    const th = el('div', 'tc-thumb', card);
    if (img.isProject) th.textContent = (text(img.ext) || extOf(img.name)).toUpperCase();
    else if (img.thumb) loadThumb(th, (teacher ? 'teacher/image' : 'questions/image') + '?id=' + enc(img.id));
    else th.textContent = img.status === 'rejected' ? '坏图' : '图';
    const info = el('div', 'tc-att-info', card);
    el('b', '', info, text(img.name));
    let line = (img.isProject ? '工程文件 · ' : '') + mb(img.size);
    if (img.status !== 'ok') line += ' · ' + (img.status === 'rejected' ? '没通过检查' : '还在检查');
    if (img.isProject) line += img.archived ? ' · 已存档' : img.expiresAt ? ' · ' + timeText(img.expiresAt) + ' 删' : '';
    el('span', 'tc-meta', info, line);
    const track = S.qdl[img.id];
    trackLine(info, track);
    const row = el('div', 'tc-row', info);
    const busy = busyLabel(track);
    btn(row, busy || '在 PS 打开', () => openAttachment(img), '', 'att-open').disabled = img.status !== 'ok' || !!busy;
    if (teacher && img.isProject) btn(row, img.archived ? '取消存档' : '存档（永久留）', () => archiveAttachment(img), '', 'att-archive');
  }
  async function openAttachment(img) {
    const e = epoch;
    const teacher = S.role === 'teacher';
    const track = S.qdl[img.id] = { got: 0, size: Number(img.size) || 0, state: 'downloading', error: '' };
    const paint = () => { if (e === epoch) repaint(); };
    paint();
    try {
      const o = (await svc((teacher ? 'teacher/original' : 'questions/original') + '?id=' + enc(img.id))) || {};
      if (e !== epoch) return;
      track.size = Number(o.size) || track.size;
      const r = await downloadFile(text(o.url), text(o.name || img.name), Number(o.size) || 0, teacher ? '提问附件' : '老师发来的',
        (got) => { track.got = got; paint(); }, { ...transferOpts(), files: teachFiles(), root: downloadRoot() });
      if (e !== epoch) return;
      if (typeof host.bridge !== 'function') throw new Error('PS 插件没连上');
      track.state = 'opening';
      paint();
      await host.bridge('ps.doc.open', { path: r.path }, 300000);
      track.state = 'done';
      notice('已在 Photoshop 打开', 'ok');
    } catch (err) {
      track.state = 'error';
      track.error = errText(err);
    }
    paint();
  }
  async function archiveAttachment(img) {
    const e = epoch;
    const archived = !img.archived;
    try {
      await post('teacher/qarchive', { id: img.id, archived });
      if (e !== epoch) return;
      setStatus(archived ? '存档了：永久保留' : '取消存档了（30 天后自动删）', 'ok');
      if (S.tq) loadTQ(S.tq.id, true);
    } catch (err) {
      if (e === epoch) setStatus('没成功：' + errText(err), 'err');
    }
  }

  function cannedKey() { return CANNED_KEY + accountId(); }
  function cannedList() {
    try {
      const v = JSON.parse(readKey(cannedKey()) || '[]');
      return arr(v).filter((x) => typeof x === 'string').slice(0, CANNED_MAX);
    } catch (_) { return []; }
  }
  function draftOf(q) {
    const teacher = S.role === 'teacher';
    const key = (teacher ? 't:' : 's:') + text(q.id);
    if (!S.drafts[key]) S.drafts[key] = { text: '', sending: false, box: attachmentBox({ role: 'reply', label: '附件（选填）', teacher }), ta: null };
    return S.drafts[key];
  }
  function drawReplyBox(wrap, q) {
    const teacher = S.role === 'teacher';
    const d = draftOf(q);
    let canned = null;
    if (teacher) canned = el('div', 'tc-canned', wrap);
    const ta = el('textarea', 'tc-ta', wrap);
    ta.setAttribute('data-tc-reply', '');
    ta.placeholder = teacher
      ? '回复学生（学生那边显示「柳青禾老师」）。Ctrl+Enter 发送；按 Ctrl+V 可以直接贴截图'
      : '还没解决？在这里追问（不占每天的名额）。按 Ctrl+V 可以直接贴截图';
    ta.value = d.text;
    d.ta = ta;
    ta.addEventListener('input', () => { d.text = ta.value; });
    ta.addEventListener('focus', () => { lastBox = d.box; });
    ta.addEventListener('paste', (e) => pasteTo(d.box, e));
    ta.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); sendReply(q, d); }
    });
    if (canned) drawCanned(canned, d);
    drawBox(wrap, d.box);
    const acts = el('div', 'tc-row tc-reply-acts', wrap);
    if (page) page.replyActs = acts;
    drawReplyActs(acts, q, d);
  }
  function drawCanned(node, d) {
    node.textContent = '';
    const list = cannedList();
    if (!list.length) { note(node, '常用回复：写好一段话点「存为常用」，下次一点就插进去'); return; }
    for (const t of list) {
      const c = el('span', 'tc-canned-chip', node);
      const use = btn(c, t.length > 18 ? t.slice(0, 18) + '…' : t, () => {
        const ta = d.ta;
        if (!ta) return;
        const start = ta.selectionStart === undefined ? ta.value.length : ta.selectionStart;
        const end = ta.selectionEnd === undefined ? start : ta.selectionEnd;
        ta.value = ta.value.slice(0, start) + t + ta.value.slice(end);
        ta.selectionStart = ta.selectionEnd = start + t.length;
        d.text = ta.value;
        ta.focus();
      }, 'tc-mini', 'canned-use');
      use.title = t;
      btn(c, '×', () => { writeKey(cannedKey(), JSON.stringify(cannedList().filter((x) => x !== t))); drawCanned(node, d); }, 'tc-mini', 'canned-drop');
    }
  }
  function drawReplyActs(acts, q, d) {
    const teacher = S.role === 'teacher';
    acts.textContent = '';
    const send = btn(acts, d.sending ? '正在发…' : teacher ? '发送回复' : '追问', () => sendReply(q, d), 'tc-primary', 'send-reply');
    send.disabled = d.sending;
    d.sendBtn = send;
    if (teacher) {
      btn(acts, '存为常用', () => {
        const t = text(d.ta ? d.ta.value : d.text).trim();
        if (!t) { setStatus('先写点什么再存', 'warn'); return; }
        const v = t.slice(0, CANNED_LEN);
        writeKey(cannedKey(), JSON.stringify([v, ...cannedList().filter((x) => x !== v)].slice(0, CANNED_MAX)));
        const node = acts.parentNode && acts.parentNode.querySelector('.tc-canned');
        if (node) drawCanned(node, d);
        setStatus('存好了，在回复框上面一点就插进去', 'ok');
      }, '', 'canned-save');
      if (q.category === 'software' && !q.transferred) btn(acts, '转到问题反馈', () => questionAction('teacher/transfer', q, '已转到「问题反馈」，并自动回复了学生一句', '没转成：'), '', 'transfer');
    } else if ((q.status === 'replied' || q.firstReplyAt) && q.status !== 'solved') {
      btn(acts, '解决了', () => questionAction('questions/solved', q, '已标成「解决了」，谢谢反馈', '没标上：'), '', 'solved');
    }
  }
  async function questionAction(path, q, okText, failText) {
    const e = epoch;
    try {
      await post(path, { id: q.id });
      if (e !== epoch) return;
      setStatus(okText, 'ok');
      if (S.role === 'teacher') { if (S.tq) loadTQ(S.tq.id, true); } else { if (S.openQ) loadOpenQ(S.openQ.id, true); loadMine(true); }
    } catch (err) {
      if (e === epoch) setStatus(failText + errText(err), 'err');
    }
  }
  async function sendReply(q, d) {
    if (d.sending) return;
    const teacher = S.role === 'teacher';
    const t = text(d.ta ? d.ta.value : d.text).trim();
    if (teacher && !t) { setStatus('回复不能是空的', 'warn'); return; }
    if (!teacher && visibleLength(t) < 5) { setStatus('追问至少写 5 个字', 'warn'); return; }
    if (d.box.busy()) { setStatus('等附件传完再发', 'warn'); return; }
    const e = epoch;
    const setSending = (on) => { d.sending = on; if (d.sendBtn) { d.sendBtn.disabled = on; d.sendBtn.textContent = on ? '正在发…' : teacher ? '发送回复' : '追问'; } };
    setSending(true);
    try {
      await post(teacher ? 'teacher/reply' : 'questions/followup', { id: q.id, content: t, images: d.box.list() });
      if (e !== epoch) return;
      d.text = '';
      if (d.ta) d.ta.value = '';
      d.box.clear();
      paintBox(d.box);
      setSending(false);
      if (teacher) {
        setStatus('回复发出去了，学生那边几秒内就能看到', 'ok');
        await Promise.all([loadStats(true), loadInbox(true), S.all ? loadAll(true) : null]);
        if (e !== epoch) return;
        const next = arr(S.inbox).find((x) => x && !idEq(x.id, q.id));
        if (next) {
          S.tq = next;
          loadTQ(next.id, true);
          setStatus('回复发出去了 · 已跳到下一条待回复', 'ok');
        } else {
          S.tq = null;
          setStatus('回复发出去了 · 待回复都回完了', 'ok');
        }
        paintPage(true);
      } else {
        setStatus('追问发出去了', 'ok');
        loadOpenQ(q.id, true);
      }
    } catch (err) {
      if (e !== epoch) return;
      setSending(false);
      setStatus('没发出去：' + errText(err), 'err');
    }
  }

  // ── Student: mine, class ────────────────────────────────────────────────────────────
  function drawMine(sec) {
    if (!S.questions) { note(sec, '正在拉…'); return; }
    if (!S.questions.length) {
      note(sec, '还没提过问题。');
      btn(sec, '我要提问', () => goView('ask'), 'tc-primary', 'mine-ask');
      return;
    }
    note(sec, '点一条看老师的回复。老师发的图下面有「在 PS 打开」。');
    for (const q of S.questions) if (q) qRow(sec, q);
  }

  async function classSend(make, preparing) {
    const e = epoch;
    let src;
    try {
      if (preparing) setStatus(preparing, '');
      src = await make();
    } catch (err) {
      if (e === epoch) setStatus(errText(err), 'err');
      return;
    }
    if (e !== epoch) { if (src && src.cleanup) src.cleanup(); return; }
    if (src.size > GIB) {
      setStatus('「' + src.name + '」超过 1GB 了', 'warn');
      if (src.cleanup) src.cleanup();
      return;
    }
    setStatus('', '');
    await sendToClass(src, {
      uploads: S.uploads, teach: svc, transfer: transferOpts(),
      paint: () => { if (e === epoch) repaint(); },
      notice: (t) => notice(t, 'ok'),
      reload: () => (e === epoch ? loadClass(true) : null),
    });
  }
  function drawClass(sec) {
    const c = S.cls;
    if (!c) { note(sec, '正在拉…'); return; }
    if (!c.open) {
      note(sec, '老师现在没在收图。');
      note(sec, '上课时老师点了「开始收图」，这里就会出现发送按钮（卡片首页也会亮起来）。平时有问题请用「我要提问」。');
    } else {
      const per = Number(c.perPerson) || 3;
      note(sec, '正在收：' + text(c.courseName) + ' · 你已发 ' + (Number(c.used) || 0) + ' / ' + per + ' 个', 'ok');
      if (c.banned) note(sec, '这一场你不能再发图了，有疑问请问老师。', 'warn');
      else {
        const grid = el('div', 'tc-bigs', sec);
        bigButton(grid, '发当前 PS 文件（推荐）', 'PS 另存一份 PSD 副本发过去，不动你的原文件，老师能看图层',
          () => classSend(() => currentDocSource(host, teachFiles()), '正在让 Photoshop 另存一份 PSD 副本（不动你的原文件）…'), true, 'class-doc');
        bigButton(grid, '抓 PS 选区', '框住哪块发哪块；没选区就发整张画布', () => classSend(() => selectionSource(host), '正在抓 PS 选区…'), false, 'class-sel');
        picker(grid, '选文件', 'JPG / PNG / PSD / TIFF / RAW，单个最大 1GB', (list) => { for (const f of list) classSend(async () => fileSource(f)); }, 'class-pick');
        note(sec, '网络断了会自动接着传，不用重新发。每人每场最多 ' + per + ' 个，撤回一个可以再发。');
      }
    }
    if (S.uploads.length) {
      const list = el('div', 'tc-uploads', sec);
      for (const u of S.uploads.slice(0, 8)) {
        const row = el('div', 'tc-item tc-upload-' + u.state, list);
        el('span', 'tc-item-name', row, u.name);
        if (u.state === 'uploading') {
          el('span', 'tc-item-size', row, mb(u.got) + ' / ' + mb(u.size) + ' · ' + (remainingText(u.size, u.got, now() - u.startedAt) || '正在传…'));
          bar(row, u.got, u.size);
          btn(row, '取消', () => { u.state = 'cancelled'; repaint(); }, 'tc-mini', 'upload-cancel');
        } else if (u.state === 'done') el('span', 'tc-item-size', row, mb(u.size) + ' · 已发出');
        else if (u.state === 'cancelled') el('span', 'tc-item-size', row, '已取消');
        else el('span', 'tc-item-err', row, '失败：' + text(u.error));
      }
    }
    const items = arr(c.items);
    if (items.length) {
      el('h5', '', sec, '这一场我发的');
      for (const it of items) {
        const row = el('div', 'tc-item', sec);
        el('span', 'tc-item-name', row, text(it.name));
        el('span', 'tc-item-size', row, mb(it.size) + ' · ' + statusText(FILE_STATUS, it.status) + (it.handled ? ' · 老师讲过了' : ''));
        if (it.reason) el('span', 'tc-item-err', row, text(it.reason));
        if (it.status !== 'deleted' && it.status !== 'withdrawn') btn(row, '撤回', () => withdraw(it), 'tc-mini', 'withdraw');
      }
    }
  }
  async function withdraw(it) {
    const e = epoch;
    try {
      await post('class/withdraw', { fileId: it.id });
      if (e !== epoch) return;
      setStatus('撤回了「' + text(it.name) + '」', 'ok');
      loadClass(true);
    } catch (err) {
      if (e === epoch) setStatus('没撤回：' + errText(err), 'err');
    }
  }

  // ── Statistics and charts ───────────────────────────────────────────────────────────
  const CHART = Object.freeze({ w: 300, h: 84, left: 26, top: 6, bottom: 16, right: 4 });
  const SVG_NS = 'http://www.w3.org/2000/svg';

  // The axis maximum: 1, 2, 5 or 10 times a power of ten, the first at least the value.
  function niceMax(v) {
    const x = Number(v);
    if (!(x > 0) || !Number.isFinite(x)) return 1;
    let p = Math.pow(10, Math.floor(Math.log10(x)));
    while (p * 10 <= x) p *= 10;
    while (p > x) p /= 10;
    const m = x / p;
    for (const k of [1, 2, 5, 10]) if (k >= m - 1e-9) return p * k;
    return p * 10;
  }
  const dayValue = (d, key) => (d && d[key] !== null && d[key] !== undefined && Number.isFinite(Number(d[key])) ? Number(d[key]) : null);

  // Where every mark of a day chart goes, in the view box's units.
  function chartModel(days, key, kind) {
    const list = arr(days);
    const values = list.map((d) => dayValue(d, key));
    const max = niceMax(Math.max(0, ...values.filter((v) => v !== null)));
    const plotW = CHART.w - CHART.left - CHART.right;
    const plotH = CHART.h - CHART.top - CHART.bottom;
    const band = list.length ? plotW / list.length : plotW;
    const y = (v) => CHART.top + plotH - (v / max) * plotH;
    const grid = [0, max / 2, max].map((v) => ({ y: y(v), label: kind === 'bar' ? String(Math.round(v)) : (v >= 60 ? Math.round(v / 60) + 'h' : Math.round(v) + 'm') }));
    const model = { max, band, grid, labels: [], bars: [], segments: [], dots: [] };
    if (list.length) {
      model.labels.push({ x: CHART.left, text: text(list[0].date).slice(5), anchor: 'start' });
      if (list.length > 1) model.labels.push({ x: CHART.w - CHART.right, text: text(list[list.length - 1].date).slice(5), anchor: 'end' });
    }
    if (kind === 'bar') {
      values.forEach((v, i) => {
        if (!v) return;
        const w = Math.max(1, band - 2);
        const h = (v / max) * plotH;
        model.bars.push({ x: CHART.left + i * band + 1, y: y(v), w, h, r: Math.min(4, w / 2, h) });
      });
    } else {
      let seg = [];
      values.forEach((v, i) => {
        if (v === null) { if (seg.length) model.segments.push(seg); seg = []; return; }
        const pt = { x: CHART.left + (i + 0.5) * band, y: y(v) };
        seg.push(pt);
        model.dots.push(pt);
      });
      if (seg.length) model.segments.push(seg);
    }
    return model;
  }
  const f1 = (n) => String(Math.round(n * 100) / 100);
  function barPath(b) {
    const { x, y, w, h, r } = b;
    return 'M' + f1(x) + ' ' + f1(y + h) + 'V' + f1(y + r) + 'Q' + f1(x) + ' ' + f1(y) + ' ' + f1(x + r) + ' ' + f1(y)
      + 'H' + f1(x + w - r) + 'Q' + f1(x + w) + ' ' + f1(y) + ' ' + f1(x + w) + ' ' + f1(y + r) + 'V' + f1(y + h) + 'Z';
  }
  function svg(tag, attrs, parent) {
    const n = globalThis.document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) n.setAttribute(k, String(v));
    if (parent) parent.appendChild(n);
    return n;
  }
  function drawChart(parent, days, key, kind, format) {
    const list = arr(days);
    const m = chartModel(list, key, kind);
    const wrap = el('div', 'tc-chart', parent);
    wrap.dataset.kind = kind;
    const root = svg('svg', { viewBox: '0 0 ' + CHART.w + ' ' + CHART.h, preserveAspectRatio: 'none', role: 'img' }, wrap);
    for (const g of m.grid) {
      svg('line', { x1: CHART.left, x2: CHART.w - CHART.right, y1: f1(g.y), y2: f1(g.y), class: 'tc-grid' }, root);
      svg('text', { x: CHART.left - 3, y: f1(g.y + 3), 'text-anchor': 'end', class: 'tc-axis' }, root).textContent = g.label;
    }
    for (const l of m.labels) svg('text', { x: f1(l.x), y: CHART.h - 3, 'text-anchor': l.anchor, class: 'tc-axis' }, root).textContent = l.text;
    for (const b of m.bars) svg('path', { d: barPath(b), class: 'tc-barmark' }, root);
    for (const seg of m.segments) svg('path', { d: seg.map((p, i) => (i ? 'L' : 'M') + f1(p.x) + ' ' + f1(p.y)).join(''), class: 'tc-line', fill: 'none' }, root);
    for (const d of m.dots) svg('circle', { cx: f1(d.x), cy: f1(d.y), r: 2, class: 'tc-linedot' }, root);
    const cursor = svg('line', { y1: CHART.top, y2: CHART.h - CHART.bottom, class: 'tc-cursor', visibility: 'hidden' }, root);
    const tip = el('div', 'tc-tip', wrap);
    tip.hidden = true;
    if (!list.length) return wrap;
    root.addEventListener('mousemove', (e) => {
      const r = root.getBoundingClientRect();
      if (!r.width) return;
      const x = ((e.clientX - r.left) / r.width) * CHART.w;
      const i = Math.max(0, Math.min(list.length - 1, Math.floor((x - CHART.left) / m.band)));
      const cx = CHART.left + (i + 0.5) * m.band;
      cursor.setAttribute('x1', f1(cx));
      cursor.setAttribute('x2', f1(cx));
      cursor.setAttribute('visibility', 'visible');
      const v = dayValue(list[i], key);
      tip.textContent = text(list[i].date).slice(5) + '：' + (v === null || (kind === 'bar' && v === 0) ? '这天没有回复' : format(v));
      tip.hidden = false;
      const px = (cx / CHART.w) * wrap.clientWidth;
      tip.style.left = Math.max(0, Math.min(wrap.clientWidth - tip.offsetWidth, px - tip.offsetWidth / 2)) + 'px';
    });
    root.addEventListener('mouseleave', () => { cursor.setAttribute('visibility', 'hidden'); tip.hidden = true; });
    return wrap;
  }

  function drawStats(sec) {
    const st = S.stats;
    if (!st) { note(sec, '正在算…'); return; }
    const small = '数据还少（满 ' + text(st.minSample) + ' 条后显示）';
    const isNull = (v) => v === null || v === undefined;
    const tiles = el('div', 'tc-tiles', sec);
    const tile = (name, value, tipText) => {
      const t = el('div', 'tc-tile', tiles);
      el('span', '', t, name);
      el('b', '', t, value);
      t.title = tipText;
    };
    const rate = Number(st.replyRate);
    tile('回复率', rateText(st.replyRate), isNull(st.replyRate) ? small : '30 天里该回的 ' + text(st.eligible) + ' 条，回了 ' + Math.round(rate * (Number(st.eligible) || 0)) + ' 条');
    tile('平均回复', minutesText(st.avgReplyMinutes), isNull(st.avgReplyMinutes) ? small : '中位数 ' + minutesText(st.medianReplyMinutes) + '（只算答疑时间）');
    tile('解决率', rateText(st.solveRate), isNull(st.solveRate) ? small : '回复过的 ' + text(st.replied) + ' 条里，学生自己点了解决的 ' + text(st.solved) + ' 条');
    if ([st.replyRate, st.avgReplyMinutes, st.solveRate].some(isNull)) note(sec, '「—」= ' + small + '，免得一两条就显示 100%。');
    note(sec, '最近 30 天回复了 ' + (Number(st.replies30d) || 0) + ' 条 · 现在还有 ' + (Number(st.waiting) || 0) + ' 条在等');
    const days = arr(st.days);
    el('h5', '', sec, '每天回复几条');
    drawChart(sec, days, 'replies', 'bar', (v) => Math.round(v) + ' 条');
    el('h5', '', sec, '每天平均回复用时（答疑时间内）');
    drawChart(sec, days, 'avgMinutes', 'line', minutesText);
    const fold = el('details', 'tc-days', sec);
    el('summary', '', fold, '看每天的数字');
    const table = el('table', '', fold);
    const head = el('tr', '', el('thead', '', table));
    for (const h of ['日期', '回复', '平均用时']) el('th', '', head, h);
    const tb = el('tbody', '', table);
    for (const d of days.slice().reverse()) {
      const tr = el('tr', '', tb);
      el('td', '', tr, text(d.date).slice(5));
      el('td', '', tr, Number(d.replies) || 0);
      el('td', '', tr, minutesText(dayValue(d, 'avgMinutes')));
    }
    if (st.note) note(sec, text(st.note));
  }

  // ── Teacher: answer, collect, status ────────────────────────────────────────────────
  function setListMode(mode) {
    if (S.listMode === mode) return;
    S.listMode = mode;
    if (mode !== 'pending') { S.all = null; loadAll(false); }
    paintPage(true);
  }
  function drawAnswer(sec) {
    drawGuide(sec, true);
    const modes = el('div', 'tc-row', sec);
    chip(modes, '待回复 ' + S.pending, S.listMode === 'pending', () => setListMode('pending'), 'mode-pending');
    chip(modes, '全部', S.listMode === 'all', () => setListMode('all'), 'mode-all');
    chip(modes, '已解决', S.listMode === 'solved', () => setListMode('solved'), 'mode-solved');
    if (S.listMode !== 'pending') {
      if (S.courses.length > 1) {
        const row = el('div', 'tc-row', sec);
        const pickCourse = (id) => { S.filters.courseId = id; S.all = null; loadAll(false); paintPage(true); };
        chip(row, '全部课程', !S.filters.courseId, () => pickCourse(''), 'filter-course');
        for (const c of S.courses) chip(row, text(c.name), idEq(c.id, S.filters.courseId), () => pickCourse(text(c.id)), 'filter-course');
      }
      const search = el('input', 'tc-input tc-search', sec);
      search.type = 'search';
      search.placeholder = '搜标题 / 内容，回车';
      search.value = S.filters.q;
      search.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter') return;
        S.filters.q = search.value.trim();
        S.all = null;
        loadAll(false);
        paintPage(true);
      });
    }
    const pending = S.listMode === 'pending';
    const list = pending ? S.inbox : S.all;
    if (!list) { note(sec, '正在拉…'); return; }
    if (!list.length) { note(sec, pending ? '都回完了 🎉' : '没有符合条件的提问。'); return; }
    for (const q of list) if (q) qRow(sec, q);
  }

  const clampInt = (v, min, max, dflt) => {
    const n = Math.round(Number(String(v).trim() === '' ? NaN : v));
    return Number.isFinite(n) ? Math.max(min, Math.min(max, n)) : dflt;
  };
  async function classAction(action, body, okText) {
    const e = epoch;
    try {
      const r = await post('class/teacher/' + action, body);
      if (e !== epoch) return;
      if (r && typeof r === 'object' && r.storage) S.ctl = r;
      setStatus(okText, 'ok');
      await Promise.all([loadCtl(true), loadFiles(true)]);
    } catch (err) {
      if (e === epoch) setStatus('没成功：' + errText(err), 'err');
    }
  }
  function drawCollect(sec) {
    const c = S.ctl;
    if (!c) { note(sec, '正在拉…'); return; }
    const line = storageLine(c);
    note(sec, line.t, line.kind);
    if (!c.intakeUrl) note(sec, '现在连不上仙宫云收图服务（或者正在走阿里云中转），学生发不了图。', 'warn');
    const d = c.defaults || {};
    if (!c.session) {
      const courses = arr(c.courses);
      const maxPer = Number(d.maxPerPerson) || 1;
      const maxCap = Number(d.maxCapGb) || 1;
      if (!S.ctlForm) S.ctlForm = { courseId: courses[0] ? text(courses[0].id) : '', perPerson: clampInt(d.perPerson, 1, maxPer, 1), capGb: clampInt(d.capGb, 1, maxCap, 1) };
      const f = S.ctlForm;
      el('h5', '', sec, '收哪门课的图（只有这门课在读的学生能发）');
      const row = el('div', 'tc-row', sec);
      for (const course of courses) chip(row, text(course.name), idEq(course.id, f.courseId), () => { f.courseId = text(course.id); paintPage(true); }, 'collect-course');
      const number = (label, key, max, dflt) => {
        const wrap = el('label', 'tc-number', sec);
        el('span', '', wrap, label + '（1~' + max + '）');
        const input = el('input', 'tc-input', wrap);
        input.type = 'number';
        input.min = '1';
        input.max = String(max);
        input.value = String(f[key]);
        input.setAttribute('data-tc-field', key);
        input.addEventListener('change', () => { f[key] = clampInt(input.value, 1, max, dflt); input.value = String(f[key]); });
        return input;
      };
      const per = number('每人每场最多几个文件', 'perPerson', maxPer, clampInt(d.perPerson, 1, maxPer, 1));
      const cap = number('这一场总共最多收多少 GB', 'capGb', maxCap, clampInt(d.capGb, 1, maxCap, 1));
      btn(sec, '开始收图', () => {
        f.perPerson = clampInt(per.value, 1, maxPer, clampInt(d.perPerson, 1, maxPer, 1));
        f.capGb = clampInt(cap.value, 1, maxCap, clampInt(d.capGb, 1, maxCap, 1));
        classAction('open', { courseId: f.courseId, perPerson: f.perPerson, capGb: f.capGb }, '开始收图了，学生软件里几秒内就会出现发送按钮');
      }, 'tc-primary', 'collect-open');
    } else {
      const s = c.session;
      note(sec, '正在收：' + text(s.courseName) + ' · ' + (Number(s.people) || 0) + ' 人发了 ' + (Number(s.files) || 0) + ' 个（' + mb(s.bytes) + '）· 每人最多 ' + (Number(s.perPerson) || 0) + ' 个', 'ok');
      btn(sec, '停止收图', () => classAction('close', {}, '已停止收图（已经开始传的会让它传完）'), '', 'collect-close');
    }
    const filters = el('div', 'tc-row', sec);
    for (const [k, label] of [['pending', '未讲'], ['handled', '已讲'], ['archived', '存档'], ['all', '全部']]) {
      chip(filters, label, S.fileFilter === k, () => { S.fileFilter = k; S.files = null; loadFiles(false); paintPage(true); }, 'file-filter');
    }
    const eye = btn(filters, S.revealAll ? '🙈 隐藏邮箱' : '👁 显示邮箱', () => { S.revealAll = !S.revealAll; S.reveal = {}; paintPage(true); }, '', 'reveal-all');
    eye.title = '列表默认只显示邮箱首尾（上课录屏 / 直播时不露全）';
    if (S.sessions.length > 1) {
      const row = el('div', 'tc-row', sec);
      const pick = (id) => { S.sessionId = id; S.files = null; loadFiles(false); paintPage(true); };
      chip(row, '最近这一场', !S.sessionId, () => pick(''), 'session');
      for (const s of S.sessions.slice(0, 5)) chip(row, [timeText(s.openedAt), text(s.courseName)].filter(Boolean).join(' '), idEq(s.id, S.sessionId), () => pick(text(s.id)), 'session');
    }
    if (!S.files) { note(sec, '正在拉…'); return; }
    if (!S.files.length) { note(sec, S.fileFilter === 'pending' ? '没有没讲的图。' : '这里还没有图。'); return; }
    const list = el('div', 'tc-files', sec);
    for (const f of S.files) if (f) fileRow(list, f);
  }
  function fileRow(parent, f) {
    const row = el('div', 'tc-file', parent);
    row.dataset.id = text(f.id);
    const th = el('div', 'tc-thumb', row);
    if (f.thumb && safeImage(f.thumb)) { const img = el('img', '', th); img.alt = ''; img.src = text(f.thumb); } else th.textContent = (text(f.ext) || extOf(f.name)).toUpperCase();
    const info = el('div', 'tc-att-info', row);
    el('b', '', info, text(f.name) + ' · ' + mb(f.size));
    const who = el('div', 'tc-meta', info);
    const s = f.student || {};
    el('span', '', who, [text(s.name), emailShown(f.id, s)].filter(Boolean).join(' · '));
    btn(who, '👁', () => { S.reveal[f.id] = !S.reveal[f.id]; paintPage(true); }, 'tc-mini', 'reveal');
    let line = [timeText(f.createdAt), statusText(FILE_STATUS, f.status)].filter(Boolean).join(' · ');
    if (f.handled) line += ' · 已讲';
    line += f.archived ? ' · 存档' : f.expiresAt ? ' · ' + timeText(f.expiresAt) + ' 删' : '';
    if (f.banned) line += ' · 已拉黑';
    el('div', 'tc-meta', info, line);
    if (f.reason) el('div', 'tc-item-err', info, text(f.reason));
    const track = S.downloads[f.id];
    trackLine(info, track);
    const acts = el('div', 'tc-row', info);
    const busy = busyLabel(track);
    btn(acts, busy || '在 PS 打开', () => openFile(f), '', 'file-open').disabled = !!busy;
    btn(acts, f.handled ? '标成没讲' : '标成已讲', () => classAction('mark', { fileId: f.id, handled: !f.handled }, f.handled ? '标成没讲了' : '标成已讲了'), '', 'file-mark');
    btn(acts, f.archived ? '取消存档' : '存档', () => classAction('archive', { fileId: f.id, archived: !f.archived }, f.archived ? '取消存档了（30 天后会自动删）' : '存档了：永久保留，并会自动下载到本地'), '', 'file-archive');
    btn(acts, f.banned ? '解除拉黑' : '拉黑', () => classAction(f.banned ? 'unban' : 'ban', { sessionId: f.sessionId, accountId: s.id }, f.banned ? '解除了' : '这个学生这一场不能再发图了'), '', 'file-ban');
  }
  async function openFile(f) {
    const e = epoch;
    const track = S.downloads[f.id] || (S.downloads[f.id] = {});
    await openClassFile(f, {
      track, files: teachFiles(), root: downloadRoot(), bridge: bridgeOrFail, transfer: transferOpts(),
      notice: (t) => { if (e === epoch) notice(t, 'ok'); },
      status: (t, k) => { if (e === epoch) setStatus(t, k); },
      paint: () => { if (e === epoch) repaint(); },
    });
  }

  async function setPresence(state) {
    const e = epoch;
    try {
      const r = await post('teacher/status', { state });
      if (e !== epoch) return;
      if (r && r.teacherStatus) S.teacherStatus = r.teacherStatus;
      setStatus('学生那边现在看到：' + presence().label, 'ok');
    } catch (err) {
      if (e === epoch) setStatus('没改成：' + errText(err), 'err');
    }
  }
  async function openLocalFolder() {
    const files = teachFiles();
    if (!files) { setStatus('这个版本还打不开本地文件夹，更新软件后再试', 'warn'); return; }
    let begin;
    try { begin = await files.saveBegin(downloadRoot(), ''); } catch (err) { begin = { ok: false, error: errText(err) }; }
    if (!begin || !begin.ok) { setStatus('本地文件夹没打开：' + (text(begin && begin.error) || '原因不明') + '（下载位置可以在下面改）', 'err'); return; }
    let open;
    try { open = await files.openFolder(begin.token); } catch (err) { open = { ok: false, error: errText(err) }; }
    if (!open || !open.ok) setStatus('本地文件夹没打开：' + (text(open && open.error) || '原因不明') + '。位置是 ' + text(begin.dir || begin.path), 'err');
  }
  function drawTeacherStatus(sec) {
    pill(sec, false);
    note(sec, '开着软件、登着老师号就算在线；软件关了 3 分钟后学生那边自动变成「不在线」。两个老师号任意一个在线就算在线。');
    const row = el('div', 'tc-row', sec);
    const cur = presence().state;
    for (const [k, label] of PRESENCE) chip(row, label, cur === k, () => setPresence(k), 'presence');
    el('h4', '', sec, '存储和存档');
    const c = S.ctl;
    if (c) {
      const line = storageLine(c);
      note(sec, line.t, line.kind);
      const a = c.archived || {};
      note(sec, '上课收的存档 ' + (Number(a.count) || 0) + ' 个（' + mb(a.bytes) + '），永久保留；没存档的 ' + text(c.keepDays) + ' 天后自动删。');
    }
    const a = S.archive;
    if (a.running) note(sec, '正在下载存档到本地：' + a.done + ' / ' + a.total);
    else if (a.at) note(sec, a.missing > 0 ? '还有 ' + a.missing + ' 个存档没下载到本地' : '存档已经全部下载到本地了', a.missing > 0 ? 'warn' : 'ok');
    if (a.error) note(sec, '上次下载出错：' + a.error, 'err');
    const acts = el('div', 'tc-row', sec);
    btn(acts, a.running ? '正在下载…' : '现在全部下载', () => runArchive(), '', 'archive-now').disabled = a.running;
    btn(acts, '打开本地文件夹', () => openLocalFolder(), '', 'open-folder');
    const wrap = el('label', 'tc-field', sec);
    el('span', 'tc-field-label', wrap, '下载到哪个文件夹（填完整路径，空着用默认）');
    const input = el('input', 'tc-input', wrap);
    input.type = 'text';
    input.placeholder = '默认：文档\\晴岚画匣授课';
    input.value = downloadRoot();
    input.setAttribute('data-tc-field', 'downloadRoot');
    input.addEventListener('change', () => {
      const r = checkDownloadRoot(input.value);
      if (!r.ok) { input.value = downloadRoot(); setStatus(r.message, r.kind); return; }
      writeKey(ROOT_KEY, r.value ? r.value : null);
      input.value = r.value;
      setStatus(r.message, r.kind);
    });
  }

  // ── Module ──────────────────────────────────────────────────────────────────────────
  function configure(services) {
    Object.assign(host, services || {});
    const b = backend();
    if (!listening && b && typeof b.onChange === 'function') {
      listening = true;
      lastAccount = accountId();
      b.onChange(() => onAccount());
    }
  }

  const T = globalThis.K4Teach || (globalThis.K4Teach = {});
  Object.assign(T, {
    CHUNK, TABS, selectionSource, clipboardSource, checkDownloadRoot, attachmentBox, isImageName, uploadChunks, downloadFile, currentDocSource, sendToClass,
    openClassFile, syncArchive, mb, remainingText, isSafeTransferUrl, sendName, lessonFolder, localDate,
    tabs: () => tabsOf(S.role).map((t) => ({ ...t })),
    roleKey: () => S.role,
    configure, renderFace, renderPage, select, refresh, poke,
    state: () => S,
    timeText, waitText, minutesText, rateText, niceMax, chartModel, barPath, fieldProblem, signature,
  });
})();
