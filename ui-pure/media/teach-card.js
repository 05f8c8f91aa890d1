// media/teach-card — `K4Teach`, the course card of 星澜研修班 for students and teachers: the
// card state with its identity, polling, presence and the course service under "/v1/teach/",
// and the face and the one large page drawn from that state, with the parts both roles share
// (question rows, threads, reply box, attachment cards, statistics, guide). The student's and
// the teacher's own pages are in teach-student and teach-teacher, the file transfers in
// teach-transfers; all three load before this file. Every text from the service is set as
// text. Loaded after backend-client.
(function () {
  'use strict';

  const { GIB, mb, remainingText, currentDocSource, sendToClass, selectionSource, clipboardSource, downloadFile,
    releasePreview, attachmentBox, openClassFile, syncArchive, checkDownloadRoot } = globalThis.K4Teach;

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

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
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

  // ── The student's and the teacher's pages (teach-student, teach-teacher) ──────────
  const pageParts = globalThis.K4Teach.pageParts;
  const { bigButton, drawHome, visibleLength, fieldProblem, categoryOf, quotaLeft, drawAsk, drawMine,
    drawClass } = pageParts.student({
    GIB, mb, remainingText, currentDocSource, sendToClass, selectionSource, attachmentBox,
    DEFAULT_LIMIT, FILE_STATUS, CATEGORY_DESC, AUTO_NAMES, text, errText, arr, idEq, host,
    teachFiles, svc, post, hostCall, notice, transferOpts, setStatus, loadMine, loadOpenQ,
    loadClass, goView, el, btn, chip, note, now, minutesText, rateText, statusText, presence, pill,
    repaint, drawGuide, fileSource, template, picker, drawBox, bar, qRow,
    get S() { return S; },
    get epoch() { return epoch; },
  });
  const { drawAnswer, drawCollect, drawTeacherStatus } = pageParts.teacher({
    mb, openClassFile, checkDownloadRoot, ROOT_KEY, FILE_STATUS, PRESENCE, text, errText, arr,
    idEq, teachFiles, post, notice, writeKey, downloadRoot, transferOpts, setStatus, runArchive,
    loadAll, loadCtl, loadFiles, el, btn, chip, note, safeImage, timeText, statusText, presence,
    pill, storageLine, repaint, paintPage, drawGuide, extOf, bridgeOrFail, emailShown, qRow,
    busyLabel, trackLine,
    get S() { return S; },
    get epoch() { return epoch; },
  });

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
    TABS,
    tabs: () => tabsOf(S.role).map((t) => ({ ...t })),
    roleKey: () => S.role,
    configure, renderFace, renderPage, select, refresh, poke,
    state: () => S,
    timeText, waitText, minutesText, rateText, niceMax, chartModel, barPath, fieldProblem, signature,
  });
})();
