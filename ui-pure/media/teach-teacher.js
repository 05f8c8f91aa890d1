// media/teach-teacher — the teacher's own pages of the course card (`K4Teach`): the question
// inbox ("answer"), class collection ("collect") and the teacher's presence, storage, archive
// and download location ("status"), drawn inside the card's page frame with the card's own
// helpers. Loaded before teach-card, which hands itself over when it loads.
(function () {
  'use strict';

  const T = globalThis.K4Teach || (globalThis.K4Teach = {});
  const parts = T.pageParts || (T.pageParts = {});
  // `card` is the course card: its helpers, and its state read live (an account change replaces it).
  parts.teacher = function (card) {
    const { mb, openClassFile, checkDownloadRoot, ROOT_KEY, FILE_STATUS, PRESENCE, text, errText, arr,
      idEq, teachFiles, post, notice, writeKey, downloadRoot, transferOpts, setStatus, runArchive,
      loadAll, loadCtl, loadFiles, el, btn, chip, note, safeImage, timeText, statusText, presence,
      pill, storageLine, repaint, paintPage, drawGuide, extOf, bridgeOrFail, emailShown, qRow,
      busyLabel, trackLine } = card;

    // ── Teacher: answer, collect, status ────────────────────────────────────────────────
    function setListMode(mode) {
      if (card.S.listMode === mode) return;
      card.S.listMode = mode;
      if (mode !== 'pending') { card.S.all = null; loadAll(false); }
      paintPage(true);
    }
    function drawAnswer(sec) {
      drawGuide(sec, true);
      const modes = el('div', 'tc-row', sec);
      chip(modes, '待回复 ' + card.S.pending, card.S.listMode === 'pending', () => setListMode('pending'), 'mode-pending');
      chip(modes, '全部', card.S.listMode === 'all', () => setListMode('all'), 'mode-all');
      chip(modes, '已解决', card.S.listMode === 'solved', () => setListMode('solved'), 'mode-solved');
      if (card.S.listMode !== 'pending') {
        if (card.S.courses.length > 1) {
          const row = el('div', 'tc-row', sec);
          const pickCourse = (id) => { card.S.filters.courseId = id; card.S.all = null; loadAll(false); paintPage(true); };
          chip(row, '全部课程', !card.S.filters.courseId, () => pickCourse(''), 'filter-course');
          for (const c of card.S.courses) chip(row, text(c.name), idEq(c.id, card.S.filters.courseId), () => pickCourse(text(c.id)), 'filter-course');
        }
        const search = el('input', 'tc-input tc-search', sec);
        search.type = 'search';
        search.placeholder = '搜标题 / 内容，回车';
        search.value = card.S.filters.q;
        search.addEventListener('keydown', (e) => {
          if (e.key !== 'Enter') return;
          card.S.filters.q = search.value.trim();
          card.S.all = null;
          loadAll(false);
          paintPage(true);
        });
      }
      const pending = card.S.listMode === 'pending';
      const list = pending ? card.S.inbox : card.S.all;
      if (!list) { note(sec, '正在拉…'); return; }
      if (!list.length) { note(sec, pending ? '都回完了 🎉' : '没有符合条件的提问。'); return; }
      for (const q of list) if (q) qRow(sec, q);
    }

    const clampInt = (v, min, max, dflt) => {
      const n = Math.round(Number(String(v).trim() === '' ? NaN : v));
      return Number.isFinite(n) ? Math.max(min, Math.min(max, n)) : dflt;
    };
    async function classAction(action, body, okText) {
      const e = card.epoch;
      try {
        const r = await post('class/teacher/' + action, body);
        if (e !== card.epoch) return;
        if (r && typeof r === 'object' && r.storage) card.S.ctl = r;
        setStatus(okText, 'ok');
        await Promise.all([loadCtl(true), loadFiles(true)]);
      } catch (err) {
        if (e === card.epoch) setStatus('没成功：' + errText(err), 'err');
      }
    }
    function drawCollect(sec) {
      const c = card.S.ctl;
      if (!c) { note(sec, '正在拉…'); return; }
      const line = storageLine(c);
      note(sec, line.t, line.kind);
      if (!c.intakeUrl) note(sec, '现在连不上仙宫云收图服务（或者正在走阿里云中转），学生发不了图。', 'warn');
      const d = c.defaults || {};
      if (!c.session) {
        const courses = arr(c.courses);
        const maxPer = Number(d.maxPerPerson) || 1;
        const maxCap = Number(d.maxCapGb) || 1;
        if (!card.S.ctlForm) card.S.ctlForm = { courseId: courses[0] ? text(courses[0].id) : '', perPerson: clampInt(d.perPerson, 1, maxPer, 1), capGb: clampInt(d.capGb, 1, maxCap, 1) };
        const f = card.S.ctlForm;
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
        chip(filters, label, card.S.fileFilter === k, () => { card.S.fileFilter = k; card.S.files = null; loadFiles(false); paintPage(true); }, 'file-filter');
      }
      const eye = btn(filters, card.S.revealAll ? '🙈 隐藏邮箱' : '👁 显示邮箱', () => { card.S.revealAll = !card.S.revealAll; card.S.reveal = {}; paintPage(true); }, '', 'reveal-all');
      eye.title = '列表默认只显示邮箱首尾（上课录屏 / 直播时不露全）';
      if (card.S.sessions.length > 1) {
        const row = el('div', 'tc-row', sec);
        const pick = (id) => { card.S.sessionId = id; card.S.files = null; loadFiles(false); paintPage(true); };
        chip(row, '最近这一场', !card.S.sessionId, () => pick(''), 'session');
        for (const s of card.S.sessions.slice(0, 5)) chip(row, [timeText(s.openedAt), text(s.courseName)].filter(Boolean).join(' '), idEq(s.id, card.S.sessionId), () => pick(text(s.id)), 'session');
      }
      if (!card.S.files) { note(sec, '正在拉…'); return; }
      if (!card.S.files.length) { note(sec, card.S.fileFilter === 'pending' ? '没有没讲的图。' : '这里还没有图。'); return; }
      const list = el('div', 'tc-files', sec);
      for (const f of card.S.files) if (f) fileRow(list, f);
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
      btn(who, '👁', () => { card.S.reveal[f.id] = !card.S.reveal[f.id]; paintPage(true); }, 'tc-mini', 'reveal');
      let line = [timeText(f.createdAt), statusText(FILE_STATUS, f.status)].filter(Boolean).join(' · ');
      if (f.handled) line += ' · 已讲';
      line += f.archived ? ' · 存档' : f.expiresAt ? ' · ' + timeText(f.expiresAt) + ' 删' : '';
      if (f.banned) line += ' · 已拉黑';
      el('div', 'tc-meta', info, line);
      if (f.reason) el('div', 'tc-item-err', info, text(f.reason));
      const track = card.S.downloads[f.id];
      trackLine(info, track);
      const acts = el('div', 'tc-row', info);
      const busy = busyLabel(track);
      btn(acts, busy || '在 PS 打开', () => openFile(f), '', 'file-open').disabled = !!busy;
      btn(acts, f.handled ? '标成没讲' : '标成已讲', () => classAction('mark', { fileId: f.id, handled: !f.handled }, f.handled ? '标成没讲了' : '标成已讲了'), '', 'file-mark');
      btn(acts, f.archived ? '取消存档' : '存档', () => classAction('archive', { fileId: f.id, archived: !f.archived }, f.archived ? '取消存档了（30 天后会自动删）' : '存档了：永久保留，并会自动下载到本地'), '', 'file-archive');
      btn(acts, f.banned ? '解除拉黑' : '拉黑', () => classAction(f.banned ? 'unban' : 'ban', { sessionId: f.sessionId, accountId: s.id }, f.banned ? '解除了' : '这个学生这一场不能再发图了'), '', 'file-ban');
    }
    async function openFile(f) {
      const e = card.epoch;
      const track = card.S.downloads[f.id] || (card.S.downloads[f.id] = {});
      await openClassFile(f, {
        track, files: teachFiles(), root: downloadRoot(), bridge: bridgeOrFail, transfer: transferOpts(),
        notice: (t) => { if (e === card.epoch) notice(t, 'ok'); },
        status: (t, k) => { if (e === card.epoch) setStatus(t, k); },
        paint: () => { if (e === card.epoch) repaint(); },
      });
    }

    async function setPresence(state) {
      const e = card.epoch;
      try {
        const r = await post('teacher/status', { state });
        if (e !== card.epoch) return;
        if (r && r.teacherStatus) card.S.teacherStatus = r.teacherStatus;
        setStatus('学生那边现在看到：' + presence().label, 'ok');
      } catch (err) {
        if (e === card.epoch) setStatus('没改成：' + errText(err), 'err');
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
      const c = card.S.ctl;
      if (c) {
        const line = storageLine(c);
        note(sec, line.t, line.kind);
        const a = c.archived || {};
        note(sec, '上课收的存档 ' + (Number(a.count) || 0) + ' 个（' + mb(a.bytes) + '），永久保留；没存档的 ' + text(c.keepDays) + ' 天后自动删。');
      }
      const a = card.S.archive;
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

    return { drawAnswer, drawCollect, drawTeacherStatus };
  };
})();
