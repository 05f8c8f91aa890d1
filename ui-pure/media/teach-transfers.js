// media/teach-transfers — the file transfers of the course card (`K4Teach`): chunked uploads
// to the intake storage by ticket, the sources a send takes (the open Photoshop document, its
// selection, the clipboard), downloads into lesson folders through the back end's token-bound
// file commands, Photoshop copies and the teacher's archive on disk. Plain functions of what
// they are given; teach-card, loaded after this file, calls them from the card's pages.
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

  const T = globalThis.K4Teach || (globalThis.K4Teach = {});
  Object.assign(T, {
    CHUNK, GIB, mb, remainingText, isSafeTransferUrl, uploadChunks, sendName, currentDocSource,
      sendToClass, selectionSource, clipboardSource, localDate, lessonFolder, downloadFile,
      isImageName, releasePreview, attachmentBox, openClassFile, syncArchive, checkDownloadRoot,
  });
})();
