/* K4Midjourney — the Midjourney card: the user writes a prompt here, the runner has Midjourney draw
 * it in the user's own web session, and the job's four full-size images land in the task stack,
 * the run cache and the records, from where each can be placed into the front Photoshop document.
 * It keeps the unsent prompt and the recent prompts per account, the runs of this session, and
 * fetches a drawn job's images again without submitting anything. */
(function (root) {
  'use strict';

  const KEY = 'k4.mj.v1';
  const RECENT_MAX = 30;
  const RUNS_MAX = 12;
  const LISTED_MAX = 24;
  const TABS = Object.freeze([
    Object.freeze({ id: 'prompt', name: '写提示词', sub: '参数直接写在最后，比如 --ar 3:2 --s 150 --raw。Ctrl+回车 = 生成', group: '生成' }),
    Object.freeze({ id: 'results', name: '这次的结果', sub: '每单 4 张原图，已经存进本机缓存（记录与恢复卡里也有）', group: '生成' }),
    Object.freeze({ id: 'window', name: 'Midjourney 窗口', sub: 'Midjourney 网页平时藏在后台跑。要登录、要点人机验证时把它叫出来', group: '连接' }),
  ]);
  const PLACEHOLDER = '写 Midjourney 提示词（英文效果最好）。参数放最后，比如：\na lighthouse on a cliff at dusk, volumetric light, cinematic --ar 7:3 --s 150 --raw';

  let services = {};
  const s = { draft: '', recent: [], runs: [], win: null, status: '', statusKind: 'info' };
  const restored = new Map();
  const refetching = new Set();
  const sending = new Set();
  const faces = new Set();
  const pages = new Set();
  let submitChain = Promise.resolve();

  const runtime = () => root.K4MJRuntime || null;
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  function short(text, n) {
    const t = str(text).replace(/\s+/g, ' ').trim();
    const chars = Array.from(t);
    return chars.length > n ? chars.slice(0, n).join('') + '…' : t;
  }
  const errMessage = (e) => str(e && e.message ? e.message : e);
  function call(name, ...args) {
    const f = services[name];
    return typeof f === 'function' ? f(...args) : undefined;
  }
  const report = (code, message) => { try { call('report', code, str(message)); } catch (_) {} };
  const toast = (text, kind, ms) => { try { call('toast', text, kind, ms); } catch (_) {} };

  // ── Stored record

  function storageKey() {
    const ns = root.LUMIVANDER_STORAGE;
    try { if (ns && typeof ns.key === 'function') { const k = ns.key(KEY); if (k) return String(k); } } catch (_) {}
    return KEY;
  }
  function load() {
    let rec = null;
    try { rec = JSON.parse(root.localStorage.getItem(storageKey()) || 'null'); } catch (_) { rec = null; }
    const o = rec && typeof rec === 'object' && !Array.isArray(rec) ? rec : {};
    s.draft = typeof o.draft === 'string' ? o.draft : '';
    s.recent = (Array.isArray(o.recent) ? o.recent : [])
      .filter((r) => r && typeof r === 'object' && typeof r.prompt === 'string' && r.prompt.trim())
      .slice(0, RECENT_MAX)
      .map((r) => ({ prompt: r.prompt, at: Number(r.at) || 0, count: Number(r.count) > 0 ? Math.floor(Number(r.count)) : 1 }));
  }
  function store() {
    try { root.localStorage.setItem(storageKey(), JSON.stringify({ draft: s.draft, recent: s.recent })); } catch (_) {}
  }
  function remember(prompt) {
    const prev = s.recent.find((r) => r.prompt === prompt);
    const count = (prev ? (Number(prev.count) > 0 ? Number(prev.count) : 1) : 0) + 1;
    s.recent = [{ prompt, at: Date.now(), count }].concat(s.recent.filter((r) => r.prompt !== prompt)).slice(0, RECENT_MAX);
    store();
  }

  // ── Runs

  function setStatus(text, kind) { s.status = str(text); s.statusKind = kind || 'info'; repaint(); }
  const finishedShots = (t) => (Array.isArray(t && t.shots) ? t.shots : []).filter((x) => x && x.done && x.imgId);

  // The cache answers after the task was persisted; a run that has no folder yet takes it from
  // its live task whenever it is listed, so the folder button comes however long the write took.
  function withFolder(run) {
    if (run.cacheProject && run.cacheRunId) return run;
    const t = findLive(run.taskId);
    if (t && t.cacheProject && t.cacheRunId) { run.cacheProject = t.cacheProject; run.cacheRunId = t.cacheRunId; }
    return run;
  }
  function liveTasks() { try { const l = call('listTasks'); return Array.isArray(l) ? l : []; } catch (_) { return []; } }
  function findLive(id) {
    if (id === undefined || id === null || id === '') return null;
    const k = String(id);
    const hit = liveTasks().find((t) => t && (String(t.id) === k || String(t.taskId) === k));
    if (hit) return hit;
    try { const t = call('findTask', id); return t && t.kind === 'midjourney' ? t : null; } catch (_) { return null; }
  }

  function allRuns() {
    const list = s.runs.map(withFolder);
    const mine = new Set(s.runs.map((r) => String(r.taskId)));
    for (const t of liveTasks()) {
      if (!t || mine.has(String(t.id))) continue;
      const shots = finishedShots(t);
      if (!shots.length) continue;
      let run = restored.get(String(t.id));
      if (!run) {
        run = { taskId: t.id, prompt: str(t.prompt), startedAt: Number(t.startedAt) || 0, status: 'done', jobId: str(t.mjJobId), imgIds: [], cacheProject: '', cacheRunId: '', error: '', width: 0, height: 0, returned: {}, restored: true };
        restored.set(String(t.id), run);
      }
      run.imgIds = shots.map((x) => x.imgId);
      withFolder(run);
      list.push(run);
    }
    return list.slice(0, LISTED_MAX);
  }

  function patch(task, p) { try { call('updateTask', task.taskId || task.id, p); } catch (_) {} }

  function hooks(task) {
    return {
      isCancelled: () => { const t = findLive(task.id); return !t || t.cancelRequested === true; },
      onTick: (sec, blocked) => patch(task, {
        sub: (blocked > 0 ? 'Midjourney 的图片服务器暂时拒绝（403），自动重试中 · 已等 ' : 'Midjourney 正在画 · 已等 ') + elapsed(sec),
        pct: pct(sec),
      }),
      onStage: (stage, n) => {
        if (stage === 'downloading') patch(task, { sub: '画好了，正在下载原图…', pct: 95 });
        else if (stage === 'download-retry') patch(task, { sub: '画好了，图片服务器暂时拒绝，第 ' + n + ' 次重试下载…', pct: 95 });
      },
    };
  }
  function elapsed(sec) {
    const n = Math.max(0, Math.round(Number(sec) || 0));
    return n < 60 ? n + ' 秒' : Math.floor(n / 60) + ' 分 ' + (n % 60) + ' 秒';
  }
  // The job was found at 5 %: the first ticks do not move the bar back.
  function pct(sec) { return Math.max(5, Math.min(92, Math.round(100 * (1 - Math.exp(-(Number(sec) || 0) / 50))))); }

  async function finish(task, run, got) {
    const IMG = root.IMG;
    const ids = [];
    for (const blob of got.shots) ids.push(await IMG.putFromBlob(blob, 'image/png'));
    Object.assign(run, { status: 'done', imgIds: ids, width: got.width, height: got.height, error: '' });
    const shots = ids.map((id) => ({ done: true, imgId: id, autoImgId: id, restoreState: 'done' }));
    patch(task, {
      status: 'done', pct: 100, icon: 'check', shots, outputs: ids.slice(), error: '', errorCode: '',
      sub: '画好了 · ' + ids.length + ' 张 ' + got.width + '×' + got.height + ' 原图已存到本机',
      sourceImg: (IMG.thumb && IMG.thumb(ids[0])) || task.sourceImg,
    });
    const live = findLive(task.id) || task;
    try { const r = call('persist', live); if (r && typeof r.catch === 'function') r.catch(() => {}); } catch (_) {}
    root.setTimeout(() => { const t = findLive(task.id); if (t && t.cacheProject) { run.cacheProject = t.cacheProject; run.cacheRunId = t.cacheRunId; repaint(); } }, 1500);
    setStatus('画好了：' + short(run.prompt, 40), 'ok');
    return live;
  }

  function failed(task, run, e) {
    const code = (e && e.code) || 'MJ_PAGE_SCRIPT_FAILED';
    run.status = 'failed';
    run.error = errMessage(e);
    if (e && e.jobId && !run.jobId) run.jobId = str(e.jobId);
    s.status = run.error; s.statusKind = 'warn';
    patch(task, { status: code === 'MJ_CANCELLED' ? 'cancelled' : 'failed', error: run.error, errorCode: code, stage: 'generate' });
    refreshWindow().catch(() => {});
    repaint();
    return null;
  }

  async function generate(text) {
    const prompt = str(text === undefined || text === null ? s.draft : text).trim();
    if (!prompt) { report('MJ_EMPTY_PROMPT', ''); return null; }
    const R = runtime();
    if (!R) { report('MJ_SHELL_UNSUPPORTED', 'midjourney-runtime 没有加载'); return null; }
    if (typeof services.addTask !== 'function' || typeof services.nextId !== 'function') { report('MJ_SHELL_UNSUPPORTED', '任务卡没接上'); return null; }
    remember(prompt);
    const id = services.nextId();
    const now = Date.now();
    const task = {
      id, kind: 'midjourney', taskId: 'mj-' + now.toString(36) + '-' + id,
      label: 'Midjourney', channelLabel: 'Midjourney', provider: 'Midjourney', model: '网页版', connectionSlot: 'midjourney', computeSource: 'own',
      presetTitle: '', sourceImgId: '', size: '', aspectRatio: '', mjJobId: '', icon: 'hourglass',
      shots: Array.from({ length: 4 }, () => ({ done: false })), pct: 0, page: 0, life: 0, status: 'queued', sub: '正在交给 Midjourney…',
      sourceImg: call('placeholder', id) || '', errorInfo: null, sourceDocId: null, sourceSelection: null, startedAt: now,
      outputs: [], errors: [], prompt, batch: 4, sourceDocName: 'Midjourney', cancelRequested: false, returnState: 'idle',
    };
    services.addTask(task);
    const run = { taskId: id, prompt, startedAt: now, status: 'running', jobId: '', imgIds: [], cacheProject: '', cacheRunId: '', error: '', width: 0, height: 0, returned: {}, restored: false };
    s.runs = [run].concat(s.runs).slice(0, RUNS_MAX);
    setStatus('已提交：' + short(prompt, 40), 'info');
    // The page has one prompt box: submissions take turns, waiting and downloading do not.
    const turn = submitChain.then(async () => {
      patch(task, { status: 'running', sub: '正在把提示词写进 Midjourney…', pct: 2 });
      return R.submit(prompt);
    });
    submitChain = turn.catch(() => {});
    try {
      const job = await turn;
      run.jobId = job.jobId;
      patch(task, { mjJobId: job.jobId, sub: 'Midjourney 正在画…', pct: 5 });
      refreshWindow().catch(() => {});
      const got = await R.waitImages(job.jobId, hooks(task));
      return await finish(task, run, got);
    } catch (e) { return failed(task, run, e); }
  }

  function canRefetch(task) {
    return !!(task && task.kind === 'midjourney' && task.mjJobId && (task.status === 'failed' || task.status === 'cancelled') && !refetching.has(String(task.id)));
  }

  async function refetch(taskId) {
    const task = findLive(taskId);
    if (!task || task.kind !== 'midjourney' || !task.mjJobId) { report('MJ_DOWNLOAD_FAILED', '这一单没有 Midjourney 任务号（没认出是哪一单），没法重新抓，只能重新生成'); return null; }
    const key = String(task.id);
    if (refetching.has(key)) return null;
    const R = runtime();
    if (!R) { report('MJ_SHELL_UNSUPPORTED', 'midjourney-runtime 没有加载'); return null; }
    refetching.add(key);
    try {
      let run = s.runs.find((r) => String(r.taskId) === key) || restored.get(key);
      if (!run) {
        run = { taskId: task.id, prompt: str(task.prompt), startedAt: Number(task.startedAt) || Date.now(), status: 'running', jobId: str(task.mjJobId), imgIds: [], cacheProject: '', cacheRunId: '', error: '', width: 0, height: 0, returned: {}, restored: false };
        s.runs = [run].concat(s.runs).slice(0, RUNS_MAX);
      }
      Object.assign(run, { status: 'running', error: '', jobId: str(task.mjJobId) });
      patch(task, { status: 'running', error: '', errorCode: '', errorInfo: null, cancelRequested: false, _errorReported: false, sub: '重新抓图…（不重新画、不扣额度）', pct: 90 });
      repaint();
      try {
        const got = await R.waitImages(task.mjJobId, hooks(task));
        return await finish(task, run, got);
      } catch (e) { return failed(task, run, e); }
    } finally { refetching.delete(key); }
  }

  async function transfer(runIndex, imageIndex) {
    const n = Number.isInteger(runIndex) ? runIndex : 0;
    const i = Number.isInteger(imageIndex) ? imageIndex : 0;
    const run = allRuns().filter((r) => r.status === 'done')[n];
    const imgId = run && Array.isArray(run.imgIds) ? run.imgIds[i] : '';
    if (!imgId) { report('MJ_RETURN_FAILED', '这张图不在了（可能被内存清理），去「记录与恢复」里找回来再传'); return null; }
    if (typeof services.transfer !== 'function') { report('MJ_SHELL_UNSUPPORTED', '传回 PS 没接上'); return null; }
    const key = String(run.taskId) + ':' + i;
    if (sending.has(key)) return null;
    sending.add(key);
    try {
      const r = await services.transfer(imgId, short(run.prompt, 40));
      run.returned = Object.assign({}, run.returned, { [i]: true });
      const where = r && r.docName ? '「' + str(r.docName) + '」' : 'Photoshop 当前文档';
      const over = r && r.overflow && r.overflow.outside ? '（比例跟画布不一样，' + str(r.overflow.outside) + '，智能对象里原图完整，可以拖着调位置）' : '';
      setStatus('第 ' + (i + 1) + ' 张已传回' + where + '，等比撑满画布' + over, 'ok');
      toast('已传回' + where, 'ok');
      return r;
    } catch (e) {
      setStatus(errMessage(e), 'warn');
      report((e && e.code) || 'MJ_RETURN_FAILED', errMessage(e));
      return null;
    } finally { sending.delete(key); }
  }

  function rerun() {
    const last = s.recent[0] && s.recent[0].prompt;
    return last ? generate(last) : null;
  }

  function setPrompt(text) {
    s.draft = str(text);
    store();
    for (const p of pages) { if (p.box && p.box.value !== s.draft) p.box.value = s.draft; }
    repaint();
  }

  async function refreshWindow() {
    const R = runtime();
    try {
      if (!R) throw new Error('midjourney-runtime 没有加载');
      s.win = await R.status();
    } catch (e) { s.win = { open: false, visible: false, ready: false, signedOut: false, challenge: false, url: '', error: errMessage(e) }; }
    repaint();
    return s.win;
  }

  function state() {
    const copy = (v) => JSON.parse(JSON.stringify(v));
    return { draft: s.draft, recent: copy(s.recent), runs: copy(allRuns()), win: s.win ? copy(s.win) : null };
  }

  function windowText(win) {
    const w = win === undefined ? s.win : win;
    if (!w) return '还没连接 Midjourney（点生成时会自动在后台打开）';
    if (w.error) return str(w.error);
    if (!w.open) return '没打开（点生成时会自动在后台打开）';
    if (w.challenge) return '要确认你是真人 —— 点「显示 MJ 窗口」，在里面点一下验证';
    if (w.signedOut) return '还没登录 —— 点「显示 MJ 窗口」，在里面登录一次（以后会记住）';
    if (w.ready) return w.visible ? '已连接（窗口在前台）' : '已连接，在后台运行';
    return '正在打开…';
  }

  function age(at) {
    const fmt = root.K4Format && typeof root.K4Format.ago === 'function' ? root.K4Format.ago : null;
    if (fmt) { try { const t = fmt(at); if (t) return str(t); } catch (_) {} }
    const d = Math.max(0, Date.now() - (Number(at) || 0));
    if (d < 60000) return '刚刚';
    if (d < 3600000) return Math.floor(d / 60000) + ' 分钟前';
    return Math.floor(d / 3600000) + ' 小时前';
  }

  // ── Drawing (all user text as text content)

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function button(parent, label, onClick, cls, title) {
    const b = el('button', 'k4-mj-btn' + (cls ? ' ' + cls : ''), parent, label);
    b.type = 'button';
    if (title) b.title = title;
    b.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); try { const r = onClick(b); if (r && typeof r.catch === 'function') r.catch(() => {}); } catch (_) {} });
    return b;
  }
  function thumbs(parent, ids) {
    const row = el('div', 'k4-mj-thumbs', parent);
    for (const id of ids.slice(0, 4)) {
      const img = el('img', 'k4-mj-thumb', row);
      img.alt = '';
      img.setAttribute('data-img-id', str(id));
      const src = root.IMG && typeof root.IMG.thumb === 'function' ? root.IMG.thumb(id) : '';
      if (src) img.src = src;
    }
    return row;
  }

  function drawFace(node) {
    node.textContent = '';
    const face = el('div', 'k4-mj-face', node);
    el('div', 'k4-mj-face-status', face, windowText());
    const listed = allRuns();
    const last = listed.find((r) => r.status === 'done' && r.imgIds.length);
    if (last) thumbs(face, last.imgIds).setAttribute('data-mj-face-thumbs', '');
    const running = s.runs.filter((r) => r.status === 'running').length;
    const lastPrompt = s.recent[0] && s.recent[0].prompt;
    el('div', 'k4-mj-face-line', face, running ? '正在画 ' + running + ' 单…' : lastPrompt ? '上一条：' + short(lastPrompt, 46) : '还没生成过。写好提示词点「生成」，图会自动下到本机');
    const acts = el('div', 'k4-mj-face-acts', face);
    button(acts, '写提示词', () => call('openCard', 'prompt'));
    const again = button(acts, '重新生成', () => rerun(), '', '用上一条提示词再画一单');
    again.disabled = !lastPrompt;
  }

  function renderFace(node) {
    if (!node) return;
    faces.add(node);
    try { drawFace(node); } catch (_) {}
  }

  function renderPage(body) {
    if (!body) return () => {};
    const page = el('div', 'k4-mj-page', body);
    const v = { page, box: null };
    const statusLine = el('div', 'k4-mj-status', page);
    statusLine.setAttribute('role', 'status');

    const prompt = el('section', 'k4-mj-sec', page);
    prompt.setAttribute('data-sec-anchor', 'prompt');
    const bar = el('div', 'k4-mj-bar', prompt);
    const start = button(bar, '开始生成', () => startFromBox(), 'primary', '把提示词交给 Midjourney 开始画（Ctrl+回车）');
    start.setAttribute('data-icon', 'play');
    const again = button(bar, '重新生成', () => rerun(), '', '用上一条提示词原样再画一单');
    const recentBtn = button(bar, '最近用过', () => { v.showRecent = !v.showRecent; update(); });
    button(bar, '×', () => { setPrompt(''); v.box.focus(); }, '', '清空提示词');
    const box = el('textarea', 'k4-mj-box', prompt);
    box.placeholder = PLACEHOLDER;
    box.setAttribute('aria-label', 'Midjourney 提示词');
    box.value = s.draft;
    v.box = box;
    box.addEventListener('input', () => { s.draft = box.value; store(); repaint(); });
    box.addEventListener('keydown', (e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); startFromBox(); } });
    const recentList = el('div', 'k4-mj-recent', prompt);

    const results = el('section', 'k4-mj-sec', page);
    results.setAttribute('data-sec-anchor', 'results');
    const winSec = el('section', 'k4-mj-sec', page);
    winSec.setAttribute('data-sec-anchor', 'window');
    const winText = el('p', 'k4-mj-win', winSec);
    const winBar = el('div', 'k4-mj-bar', winSec);
    button(winBar, '显示 MJ 窗口', async (b) => {
      const R = runtime();
      b.disabled = true;
      try { if (R) await R.ensurePage({ show: true, goImagine: false, timeoutMs: 1500 }); } catch (_) {} finally { b.disabled = false; }
      await refreshWindow();
    });
    const hide = button(winBar, '藏到后台', async () => { const R = runtime(); try { if (R) await R.hideWindow(); } catch (_) {} await refreshWindow(); });
    button(winBar, '刷新状态', () => refreshWindow());
    el('p', 'k4-mj-note', winSec, '账号只在你这台电脑上登录，软件不上传、不保存你的 Midjourney 账号密码。第一次用要在窗口里登录一次（谷歌 / Discord 都行），之后会记住。');
    el('p', 'k4-mj-note', winSec, '图是从 Midjourney 的图片服务器直接下的；如果一直下不来，多半是代理节点被拒绝了（有的香港节点会这样），换个节点就好。');

    function startFromBox() {
      const text = box.value;
      if (!text.trim()) { box.focus(); report('MJ_EMPTY_PROMPT', ''); return null; }
      start.classList.remove('pulse'); void start.offsetWidth; start.classList.add('pulse');
      root.setTimeout(() => start.classList.remove('pulse'), 280);
      return generate(text);
    }

    function update() {
      statusLine.textContent = s.status;
      statusLine.hidden = !s.status;
      statusLine.setAttribute('data-kind', s.statusKind);
      again.disabled = !(s.recent[0] && s.recent[0].prompt);
      recentBtn.setAttribute('aria-expanded', String(!!v.showRecent));
      recentList.textContent = '';
      recentList.hidden = !v.showRecent;
      if (v.showRecent) {
        if (!s.recent.length) el('p', 'k4-mj-empty', recentList, '还没有用过的提示词。生成过一次，这里就会记下来。');
        for (const r of s.recent) {
          const row = button(recentList, '', () => { setPrompt(r.prompt); v.showRecent = false; update(); toast('已填好这条提示词', 'ok'); }, 'k4-mj-recent-row');
          el('span', 'k4-mj-recent-text', row, short(r.prompt, 160));
          el('span', 'k4-mj-recent-age', row, age(r.at) + (r.count > 1 ? ' · 用过 ' + r.count + ' 次' : ''));
        }
      }
      results.textContent = '';
      const listed = allRuns();
      if (!listed.length) el('p', 'k4-mj-empty', results, '还没有画好的单。生成的图也会进任务卡和「记录与恢复」（关掉的任务卡在那里能恢复回来，恢复回来的这里也能传回）。');
      for (const run of listed) {
        const row = el('div', 'k4-mj-run', results);
        row.setAttribute('data-mj-run', str(run.taskId));
        const head = el('div', 'k4-mj-run-head', row);
        el('span', 'k4-mj-tag ' + run.status, head, run.status === 'done' ? '画好了' : run.status === 'failed' ? '没成' : '正在画');
        el('span', 'k4-mj-age', head, age(run.startedAt));
        el('p', 'k4-mj-run-prompt', row, short(run.prompt, 160));
        if (run.imgIds.length) thumbs(row, run.imgIds);
        if (run.error) el('p', 'k4-mj-run-error', row, run.error);
        const acts = el('div', 'k4-mj-bar', row);
        button(acts, '用这条再画一单', () => generate(run.prompt));
        button(acts, '填回提示词框', () => setPrompt(run.prompt));
        if (run.cacheProject && run.cacheRunId) button(acts, '打开文件夹', () => call('openFolder', run.cacheProject, run.cacheRunId));
      }
      winText.textContent = windowText();
      hide.disabled = !(s.win && s.win.open && s.win.visible);
    }
    v.update = () => { try { update(); } catch (_) {} };
    pages.add(v);
    v.update();
    refreshWindow().catch(() => {});
    return () => { pages.delete(v); page.remove(); };
  }

  // A page keeps its prompt box across repaints, so typing never loses the caret.
  function repaint() {
    for (const node of faces) { if (node.isConnected === false) { faces.delete(node); continue; } try { drawFace(node); } catch (_) {} }
    for (const p of pages) p.update();
  }

  function configure(next) {
    if (next && typeof next === 'object') services = Object.assign({}, services, next);
  }

  load();
  if (typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => {
      load();
      for (const p of pages) { if (p.box) p.box.value = s.draft; }
      repaint();
    });
  }

  root.K4Midjourney = {
    TABS, configure, renderFace, renderPage, generate, refetch, canRefetch, transfer, rerun, setPrompt, refreshWindow, state,
  };
})(typeof window !== 'undefined' ? window : globalThis);
