/* K4Onboarding — the main window's side of the onboarding guide. The guide is drawn in the
 * setup window and runs as a guide run of K4Setup; this module builds the guide's part of the
 * view model, performs every guide operation the window sends (action "onboard"), loads what
 * the guide shows (points, captcha, provider catalogue, graphics cards and screen, cloud key
 * count) and reports the guide's progress to usage telemetry with option words only.
 *
 * While the guide is open the main window is disabled: nothing here opens a dialog or a card
 * in it. Every result and every failure is a notice text in one area of the guide, drawn with
 * the next view model. Keys never go to the window in clear, only masked. */
(function (root) {
  'use strict';

  const DEFAULT_COMFY = 'http://127.0.0.1:8188';
  const PROGRESS_KEY = 'lumivander.k4.tutorial.progress.v1';
  const AUTO_SHOWN_KEY = 'lumivander.k4.tutorial.autoShown';
  const OTHER_URL_EXAMPLE = 'https://api.example.com/v1';
  const COMFY_TIMEOUT_MS = 8000;
  // Where each operation's result is drawn.
  const AREAS = {
    step: 'nav', resume: 'nav', 'accept-terms': 'terms', answer: 'survey', 'survey-done': 'survey',
    captcha: 'account', login: 'account', register: 'account', logout: 'account', 'restore-keys': 'account',
    points: 'compute', redeem: 'compute', provider: 'compute', 'mj-login': 'compute', 'comfy-test': 'comfy',
    open: 'buy', habit: 'habits', 'habits-smart': 'habits', card: 'cards', tutorial: 'tutorial',
  };
  const KEEP_NOTICE = ['step', 'resume', 'answer'];

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const obj = (v) => (isObject(v) ? v : {});
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const messageOf = (e) => text(e && typeof e === 'object' && 'message' in e ? e.message : e) || '未知原因';
  const amount = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };

  function fail(message) {
    const e = new Error(message);
    e.code = 'ONBOARDING_ACTION_FAILED';
    return e;
  }

  const Core = () => root.K4OnboardingCore || null;
  const backend = () => root.K4Backend || null;
  const bridge = () => root.uiwin || null;

  let host = {};
  const m = {
    record: {},
    captcha: null,
    notices: {},
    checks: {},
    comfy: { url: DEFAULT_COMFY, ok: false, message: '', version: '', nodeInstalled: null },
    gpu: null,
    machine: null,
    points: null,
    pointsError: '',
    catalog: null,
    catalogError: '',
    cloudKeys: null,
    startedAt: 0,
    returning: false,
    lastStep: '',
    surveySent: '',
    busyOp: '',
    tutorialOff: null,
    seq: { points: 0, captcha: 0, catalog: 0, profile: 0, cloud: 0 },
    profileLoad: null,
  };

  // ── Host services ─────────────────────────────────────────────────────────────────────
  const valueOf = (v) => (typeof v === 'function' ? v() : v);
  function settings() { try { return obj(valueOf(host.settings)); } catch (_) { return {}; } }
  function defaults() { try { return obj(valueOf(host.defaults)); } catch (_) { return {}; } }
  function runtimeOptions() { try { return obj(valueOf(host.runtimeOptions)); } catch (_) { return {}; } }
  function applySettings(patch) {
    if (typeof host.applySettings !== 'function') throw fail('引导还没接上设置：重启软件试试');
    return host.applySettings(patch);
  }
  function republish() { const S = root.K4Setup; if (S && typeof S.republish === 'function') { try { S.republish(); } catch (_) {} } }

  function consent() { const F = root.K4FirstRun; try { return !!(F && F.isComplete()); } catch (_) { return false; } }
  function session() {
    const B = backend();
    try { return obj(B && typeof B.state === 'function' ? B.state() : null); } catch (_) { return {}; }
  }
  const signedIn = () => session().signedIn === true;
  // A load that began under another session must not write into this one.
  function sessionSig() {
    const s = session();
    return JSON.stringify([!!s.signedIn, text(obj(s.account).id || obj(s.account).accountId), Number(s.sessionVersion) || 0]);
  }

  // ── Keys ──────────────────────────────────────────────────────────────────────────────
  const fingerprint = (key) => text(key).length + ':' + text(key).slice(-4);
  function masked(key) {
    const k = text(key).trim();
    if (!k) return '';
    return k.length > 10 ? k.slice(0, 3) + '…' + k.slice(-4) : '已填';
  }
  function modelsFor(slot) {
    const P = root.K4ProviderModels;
    try { const list = P && typeof P.modelsFor === 'function' ? P.modelsFor(slot) : []; return Array.isArray(list) ? list : []; } catch (_) { return []; }
  }
  function slotStates() {
    const C = Core();
    const s = settings();
    const out = {};
    for (const slot of C.SLOTS) {
      const key = text(s[slot + 'Key']).trim();
      // GRS through the platform's quota is platform use, not an own key.
      const hasKey = !!key && (slot !== 'grs' || s.grsMode === 'byok');
      const check = m.checks[slot];
      // A check of this run decides; without one, a model list kept from an earlier passed
      // check counts. A key edited after its check has another fingerprint and is unchecked.
      const checked = hasKey && (check ? check.ok === true && check.fp === fingerprint(key) : modelsFor(slot).length > 0);
      const row = { hasKey, checked, keyMasked: masked(key), message: check ? check.message : '', ok: check ? check.ok === true : null };
      if (slot === 'other' || slot === 'grs') row.url = text(s[slot + 'Url']);
      out[slot] = row;
    }
    return out;
  }
  function currentSlot() {
    const s = settings();
    const P = root.K4ProviderConnections;
    let slot = '';
    try { slot = P && typeof P.connection === 'function' ? text(obj(P.connection(s)).slot) : ''; } catch (_) { slot = ''; }
    if (!slot) slot = text(s.provider);
    return Core().SLOTS.includes(slot) ? slot : 'aji';
  }

  // ── Readiness ─────────────────────────────────────────────────────────────────────────
  function readinessNow() {
    const C = Core();
    if (!C) return { ok: false, platform: false, own: [], route: 'none', common: 0, banana: 0, missing: '先同意使用条款。', unverified: false };
    const inSession = signedIn();
    return C.readiness({
      consent: consent(),
      signedIn: inSession,
      points: inSession ? m.points : null,
      pointsUnreachable: inSession && !m.points && !!m.pointsError,
      slots: slotStates(),
    });
  }

  // ── Steps and answers ─────────────────────────────────────────────────────────────────
  function stepOf(record) {
    const C = Core();
    const stored = text(obj(record).guideStep);
    const step = C.STEP_IDS.includes(stored) ? stored : 'welcome';
    return !consent() && step !== 'welcome' && step !== 'terms' ? 'terms' : step;
  }
  const answersOf = (record) => Core().normalizeAnswers(obj(record).guideAnswers);

  // ── Cards ─────────────────────────────────────────────────────────────────────────────
  function layout() { return root.K4LayoutManager || null; }
  function cardsShown() {
    const L = layout();
    const out = {};
    let cards = [];
    try { cards = L && typeof L.current === 'function' && L.isReady && L.isReady() ? obj(L.current()).cards || [] : []; } catch (_) { cards = []; }
    for (const id of Core().CARD_IDS) {
      const c = Array.isArray(cards) ? cards.find((x) => x && x.id === id) : null;
      out[id] = c ? c.hidden !== true : null;
    }
    return out;
  }
  const cardsOff = () => Object.entries(cardsShown()).filter(([, shown]) => shown === false).map(([id]) => id);
  async function setCards(wanted) {
    const L = layout();
    if (!L || typeof L.capture !== 'function' || typeof L.apply !== 'function') throw fail('这一版软件不能改卡片显示：到「设置 → 布局与恢复」里手动勾');
    if (typeof L.init === 'function') await L.init();
    const next = L.capture();
    let changed = false;
    for (const c of Array.isArray(next && next.cards) ? next.cards : []) {
      if (!c || !Object.prototype.hasOwnProperty.call(wanted, c.id)) continue;
      const hidden = wanted[c.id] !== true;
      if (c.hidden !== hidden) { c.hidden = hidden; changed = true; }
    }
    if (changed) await L.apply(next);
    return changed;
  }

  // ── Telemetry (option words only) ─────────────────────────────────────────────────────
  function telemetry(phase, step) {
    const T = root.K4Telemetry;
    const C = Core();
    if (!T || typeof T.onboarding !== 'function' || !C) return;
    try {
      const a = answersOf(m.record);
      const r = readinessNow();
      const info = {
        phase, step: text(step) || stepOf(m.record), user_kind: m.returning ? 'returning' : 'new',
        mj: a.mj, banana: a.banana, comfy_cloud: a.comfy_cloud, comfy_local: a.comfy_local,
        route: r.route, own_slots: r.own.slice(), cards_off: cardsOff(), logged_in: signedIn(),
        dur_bucket: C.durBucket(Date.now() - m.startedAt),
      };
      if (typeof m.comfy.nodeInstalled === 'boolean') info.node_installed = m.comfy.nodeInstalled;
      T.onboarding(info);
    } catch (_) { /* telemetry never stands in the guide's way */ }
  }

  // ── Loads (each republishes; none raises) ─────────────────────────────────────────────
  async function loadPoints() {
    const B = backend();
    const seq = ++m.seq.points;
    if (!B || typeof B.points !== 'function' || !signedIn()) { m.points = null; m.pointsError = ''; return; }
    const sig = sessionSig();
    let points = null;
    let error = '';
    try {
      const r = await B.points();
      const b = isObject(r) && isObject(r.balances) ? r.balances : obj(r);
      points = { common: amount(b.common), banana: amount(b.banana) };
    } catch (e) { error = '积分没读到：' + messageOf(e); }
    if (seq !== m.seq.points || sig !== sessionSig()) return;
    m.points = points;
    m.pointsError = error;
    republish();
  }

  async function loadCaptcha() {
    const B = backend();
    const seq = ++m.seq.captcha;
    if (!B || typeof B.captchaChallenge !== 'function') { m.notices.account = '后端客户端没加载，登录不了：重启软件试试'; return; }
    try {
      const r = await B.captchaChallenge();
      if (seq !== m.seq.captcha) return;
      if (!isObject(r) || !text(r.id)) { m.captcha = null; m.notices.account = '验证码没取到，点验证码那一格再取一次'; }
      else m.captcha = { id: text(r.id), svg: text(r.svg) };
    } catch (e) {
      if (seq !== m.seq.captcha) return;
      m.captcha = null;
      m.notices.account = '验证码没取到（' + messageOf(e).slice(0, 60) + '）：点验证码那一格再取一次';
    }
    republish();
  }

  async function loadCatalog() {
    const B = backend();
    const P = root.K4ProviderConnections;
    const seq = ++m.seq.catalog;
    try {
      if (!B || typeof B.providerRecommendations !== 'function' || !P || typeof P.catalog !== 'function') throw new Error('no catalogue');
      const rows = P.catalog(await B.providerRecommendations());
      if (seq !== m.seq.catalog) return;
      m.catalog = (Array.isArray(rows) ? rows : []).map((r) => {
        const p = obj(r.price);
        const price = p.amount !== undefined && p.amount !== null && text(p.amount) !== ''
          ? text(p.amount) + ' ' + text(p.currency) + ' / ' + text(p.unit) : '';
        return { id: text(r.id), name: text(r.name), description: text(r.description), contact: text(r.contact), buyUrl: text(r.buyUrl), price };
      });
      m.catalogError = '';
    } catch (_) {
      if (seq !== m.seq.catalog) return;
      // The last good catalogue stays.
      m.catalogError = '推荐渠道商没读到（网络不通？）';
    }
    republish();
  }

  async function loadPurchase() {
    const P = root.K4PurchaseInfo;
    if (P && typeof P.refresh === 'function') { try { await P.refresh(); } catch (_) {} }
    republish();
  }

  async function loadCloudKeys() {
    const B = backend();
    const seq = ++m.seq.cloud;
    if (!B || typeof B.listCloudSecrets !== 'function' || !signedIn()) { m.cloudKeys = null; return; }
    const sig = sessionSig();
    let count = null;
    try {
      const r = await B.listCloudSecrets();
      const list = Array.isArray(r) ? r : obj(r).secrets;
      count = Array.isArray(list) ? list.length : null;
    } catch (_) { count = null; }
    if (seq !== m.seq.cloud || sig !== sessionSig()) return;
    m.cloudKeys = count;
    republish();
  }

  function machineOf(profile) {
    const p = obj(profile);
    const gpuKnown = Array.isArray(p.gpus);
    const byName = new Map();
    for (const g of gpuKnown ? p.gpus : []) {
      const name = text(obj(g).name).trim();
      if (!name) continue;
      const mb = Math.round(amount(obj(g).dedicatedMB) / 256) * 256;
      if (!byName.has(name) || byName.get(name) < mb) byName.set(name, mb);
    }
    const cards = [...byName.entries()];
    const gpu = cards.filter(([, mb]) => mb >= 512).slice(0, 4).map(([name, mb]) => ({ name: name.slice(0, 60), vramGB: Math.round(mb / 1024) }));
    const monitors = Array.isArray(p.monitors) ? p.monitors.filter(isObject) : [];
    const primary = monitors.find((x) => x.primary === true) || monitors[0] || null;
    const scale = primary && amount(primary.scale) > 0 ? amount(primary.scale) : 100;
    const screenHeight = primary ? Math.round(amount(primary.h) / (scale / 100)) : 0;
    const diskFreeGB = p.diskFreeMB === null || p.diskFreeMB === undefined ? 0 : Math.round(amount(p.diskFreeMB) / 1024);
    const parts = [];
    if (primary) {
      parts.push('主屏 ' + amount(primary.w) + '×' + amount(primary.h) + (scale !== 100 ? '（缩放 ' + scale + '%）' : '')
        + (monitors.length > 1 ? '，一共 ' + monitors.length + ' 块屏' : ''));
    }
    parts.push(gpu.length ? gpu.map((g) => g.name + ' ' + g.vramGB + 'G').join(' / ') : '没读到独立显卡');
    if (diskFreeGB > 0) parts.push('硬盘剩 ' + diskFreeGB + 'G');
    return {
      gpu,
      machine: { screenHeight, gpuKnown, discreteGpu: cards.some(([, mb]) => mb >= 2048), diskFreeGB, summary: parts.join(' · ') },
    };
  }
  function loadProfile() {
    if (m.profileLoad) return m.profileLoad;
    const P = bridge() && bridge().perf;
    const seq = ++m.seq.profile;
    m.profileLoad = (async () => {
      let reply = null;
      if (P && typeof P.profile === 'function') { try { reply = await P.profile(); } catch (_) { reply = null; } }
      if (seq !== m.seq.profile) return;
      const r = machineOf(isObject(reply) && reply.ok !== false ? reply : {});
      m.gpu = r.gpu;
      m.machine = r.machine;
      republish();
    })().finally(() => { m.profileLoad = null; });
    return m.profileLoad;
  }

  // ── Habits ────────────────────────────────────────────────────────────────────────────
  function scaleSupported() { const S = root.K4UiScale; return !!(S && typeof S.set === 'function'); }
  function scalePercent() {
    const S = root.K4UiScale;
    try { const f = Number(S && typeof S.current === 'function' ? S.current() : 1); return Number.isFinite(f) && f > 0 ? Math.round(f * 100) : 100; } catch (_) { return 100; }
  }
  function telemetryOn() { const T = root.K4Telemetry; try { return !!(T && typeof T.enabled === 'function' && T.enabled()); } catch (_) { return false; } }
  function habitValues() {
    const s = settings();
    const out = {};
    for (const item of Object.values(Core().HABITS)) {
      if (item.special === 'scale') out.uiScale = scalePercent();
      else if (item.special === 'telemetry') out.telemetry = telemetryOn();
      else out[item.key] = s[item.key] === undefined ? null : copy(s[item.key]);
    }
    // An empty success sound plays the default one: show that one.
    if (!text(out.soundSuccess)) {
      const R = root.K4ReturnAppearance;
      out.soundSuccess = R && R.DEFAULT_SOUNDS ? text(R.DEFAULT_SOUNDS.success) : '';
    }
    return out;
  }
  const machineNow = () => m.machine || { screenHeight: 0, gpuKnown: false, discreteGpu: false, diskFreeGB: 0, summary: '' };
  const smartNow = () => Core().smartHabits(defaults(), machineNow());

  async function applyHabit(key, value) {
    const C = Core();
    const v = C.validateHabit(key, value, runtimeOptions());
    if (key === 'uiScale') {
      const S = root.K4UiScale;
      if (!S || typeof S.set !== 'function') throw fail('这一版软件不能调界面大小');
      const r = await S.set(v);
      if (isObject(r) && r.ok === false) throw fail('界面大小没调成：' + text(r.error || '未知原因'));
      return;
    }
    if (key === 'telemetry') {
      const T = root.K4Telemetry;
      if (!T || typeof T.setEnabled !== 'function') throw fail('这一版软件没有使用数据开关');
      T.setEnabled(v);
      return;
    }
    applySettings({ [key]: v });
  }

  // The recommended values of `keys` (every differing key when absent); the settings keys go
  // in one change, so the settings are saved once.
  async function applySmart(keys) {
    const C = Core();
    const smart = smartNow();
    const diff = C.smartDiff(habitValues(), smart.values);
    const todo = Array.isArray(keys) ? keys.map(text).filter((k) => diff.includes(k)) : diff;
    const failed = [];
    let changed = 0;
    const patch = {};
    for (const key of todo) {
      const item = C.HABITS[key];
      try {
        if (item.special) { await applyHabit(key, smart.values[key]); changed += 1; }
        else patch[key] = C.validateHabit(key, smart.values[key], runtimeOptions());
      } catch (_) { failed.push(item.label); }
    }
    const settingsKeys = Object.keys(patch);
    if (settingsKeys.length) {
      try { applySettings(patch); changed += settingsKeys.length; } catch (_) { for (const k of settingsKeys) failed.push(C.HABITS[k].label); }
    }
    return { changed, failed, why: smart.why };
  }

  async function smartOnEntry(ctx) {
    const record = ctx.state();
    if (m.returning || record.guideSmartAt) return;
    record.guideSmartAt = new Date().toISOString();
    ctx.write();
    if (!m.machine) await loadProfile();
    const C = Core();
    const r = await applySmart();
    const reasons = Object.entries(r.why).map(([k, why]) => (C.HABITS[k] ? C.HABITS[k].label : k) + '：' + why);
    m.notices.habits = '已经按这台电脑配成推荐设置' + (reasons.length ? '（' + reasons.join('；') + '）' : '') + '。想改直接在下面调。'
      + (r.failed.length ? '这几项没改成：' + r.failed.join('、') : '');
  }

  // ── Step change ───────────────────────────────────────────────────────────────────────
  async function goto(run, step, ctx) {
    const C = Core();
    const wanted = text(step);
    if (!C.STEP_IDS.includes(wanted)) throw fail('没有这一步');
    const target = !consent() && wanted !== 'welcome' && wanted !== 'terms' ? 'terms' : wanted;
    const record = ctx.state();
    record.guideStep = target;
    ctx.write();
    // The area of the step operations is left alone before they run; one that got through
    // takes down an older refusal there.
    delete m.notices.nav;
    if (target !== m.lastStep) { m.lastStep = target; telemetry('step', target); }
    if (target === 'account') {
      if (!signedIn() && !m.captcha) loadCaptcha();
      else if (signedIn()) loadCloudKeys();
    } else if (target === 'compute' || target === 'done') loadPoints();
    else if (target === 'buy') { loadCatalog(); loadPurchase(); }
    else if (target === 'cards') {
      const L = layout();
      if (L && typeof L.init === 'function') {
        Promise.resolve().then(() => L.init()).then(() => republish(), () => { m.notices.cards = '卡片布局没读出来：到「设置 → 布局与恢复」里手动勾'; republish(); });
      }
    } else if (target === 'habits') await smartOnEntry(ctx);
  }

  // ── Operations ────────────────────────────────────────────────────────────────────────
  function httpAddress(value) {
    let u;
    try { u = new URL(text(value).trim()); } catch (_) { return null; }
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password || !u.hostname) return null;
    return u;
  }

  async function acceptTerms(ctx, v) {
    const F = root.K4FirstRun;
    let saved = false;
    try { saved = !!(F && typeof F.accept === 'function' && F.accept(text(v.version)) === true); } catch (_) { saved = false; }
    if (!saved) throw fail('条款同意没存上（本机存储出问题？）：再点一次，还不行重启软件');
    const B = backend();
    let remembered = null;
    try { remembered = B && typeof B.remembered === 'function' ? B.remembered() : null; } catch (_) { remembered = null; }
    // The automatic login waited for the terms.
    if (B && !signedIn() && remembered && typeof B.restoreSession === 'function') {
      Promise.resolve().then(() => B.restoreSession()).then(() => loadPoints(), () => {}).then(() => republish(), () => {});
    }
    await goto(null, 'survey', ctx);
  }

  function answer(ctx, v) {
    const C = Core();
    const record = ctx.state();
    const id = text(v.id);
    const next = Object.assign({}, C.normalizeAnswers(record.guideAnswers), { [id]: v.value });
    const kept = C.normalizeAnswers(next);
    if (!C.SURVEY.some((q) => q.id === id) || kept[id] !== v.value) throw fail('不认识的选项');
    record.guideAnswers = kept;
    ctx.write();
  }

  async function surveyDone(ctx) {
    const C = Core();
    const record = ctx.state();
    const a = C.normalizeAnswers(record.guideAnswers);
    if (!C.surveyComplete(a)) throw fail('还有题没选');
    const patch = {};
    if (a.banana === 'platform') patch.imageComputeSource = 'platform';
    else if (a.banana === 'have_key' || a.banana === 'buy_key') patch.imageComputeSource = 'own';
    if (a.comfy_cloud === 'yes') Object.assign(patch, { workflowSource: 'platform', workflowSourceChosen: true });
    else if (a.comfy_local === 'yes') Object.assign(patch, { workflowSource: 'local', workflowSourceChosen: true });
    if (Object.keys(patch).length) applySettings(patch);
    const show = a.mj !== 'no';
    try { await setCards({ midjourney: show }); } catch (e) { m.notices.cards = 'MJ 卡没能' + (show ? '显示出来' : '藏起来') + '：' + messageOf(e); }
    const sent = JSON.stringify(a);
    if (sent !== m.surveySent) { m.surveySent = sent; telemetry('survey'); }
    await goto(null, 'account', ctx);
  }

  async function signIn(ctx, v, registering) {
    const B = backend();
    if (!B || typeof B.login !== 'function' || typeof B.register !== 'function') throw fail('后端客户端没加载：重启软件试试');
    const email = text(v.email).trim();
    const password = text(v.password);
    const answerText = text(v.captcha).trim();
    if (!email) throw fail('还没填邮箱');
    if (!password) throw fail('还没填密码');
    if (registering && password.length < 8) throw fail('密码至少 8 位');
    if (!answerText) throw fail('还没填验证码');
    if (!m.captcha) { await loadCaptcha(); throw fail('验证码过期了，换了一张新的，重新填一下'); }
    const captchaId = m.captcha.id;
    try {
      if (registering) {
        await B.register(email, password, email.split('@')[0].slice(0, 40), captchaId, answerText);
        if (v.remember !== false && typeof B.rememberSession === 'function') await B.rememberSession();
      } else {
        await B.login(email, password, captchaId, answerText, v.remember !== false);
      }
    } catch (e) {
      // A captcha is good for one attempt.
      m.captcha = null;
      await loadCaptcha();
      throw fail((registering ? '注册没成功：' : '登录没成功：') + messageOf(e));
    }
    m.captcha = null;
    m.notices.account = (registering ? '注册好了，已登录：' : '已登录：') + email;
    await Promise.all([loadPoints(), loadCloudKeys()]);
  }

  async function logout() {
    const B = backend();
    if (!B || typeof B.logout !== 'function') throw fail('后端客户端没加载：重启软件试试');
    await B.logout();
    m.points = null;
    m.pointsError = '';
    m.cloudKeys = null;
    m.notices.account = '已退出登录';
    await loadCaptcha();
  }

  // The cloud backup and the Midjourney window are of the main page's rest, which runs once the
  // page has drawn: a press before then waits for it.
  async function restModule(name) {
    const L = root.K4LateScripts;
    if (!root[name] && L && typeof L.restPending === 'function' && L.restPending()) await new Promise((resolve) => L.afterRest(resolve));
    return root[name];
  }

  async function restoreKeys() {
    const K = await restModule('K4CloudBackup');
    if (!K || typeof K.restoreKeys !== 'function') throw fail('取回 Key 的模块没加载');
    const r = await K.restoreKeys(true);
    if (isObject(r) && r.ok === false) throw fail(text(r.message) || (r.reason === 'busy' ? '云备份正忙，稍等再点' : '云端的 Key 没取回来'));
    m.checks = {};
    m.notices.account = '云端的 Key 取回来了。到「出图配置」点一下「检查连接」确认能用。';
  }

  async function reloadPoints() {
    await loadPoints();
    if (m.pointsError) throw fail(m.pointsError);
  }

  async function redeem(v) {
    const B = backend();
    if (!signedIn()) throw fail('先在「账号」那一步登录，再兑换卡密');
    const code = text(v.code).trim();
    if (!code) throw fail('还没填卡密');
    if (!B || typeof B.redeemPoints !== 'function') throw fail('后端客户端没加载：重启软件试试');
    try { await B.redeemPoints(code); } catch (e) { throw fail('兑换没成功：' + messageOf(e)); }
    await loadPoints();
    m.notices.compute = '兑换成功' + (m.points ? '：通用积分 ' + m.points.common + ' · Banana 积分 ' + m.points.banana : '');
  }

  async function provider(v) {
    const C = Core();
    const slot = text(v.slot);
    if (!C.SLOTS.includes(slot)) throw fail('不认识的渠道');
    const key = text(v.key).trim();
    if (key && (key.length > 512 || /[^\x21-\x7e]/.test(key))) throw fail('Key 里有空格、换行或中文：回服务商那里重新复制一次');
    const s = settings();
    if (!key && !text(s[slot + 'Key']).trim()) throw fail('还没填 ' + C.SLOT_NAMES[slot] + ' 的 Key');
    const patch = { provider: slot };
    if (slot === 'other') {
      const url = httpAddress(text(v.url).trim() || text(s.otherUrl).trim());
      if (!url) throw fail('自定义渠道的地址要填完整，比如 ' + OTHER_URL_EXAMPLE);
      patch.otherConnection = 'custom';
      patch.otherUrl = text(v.url).trim() || text(s.otherUrl).trim();
    }
    if (slot === 'grs') patch.grsMode = 'byok';
    if (key) patch[slot + 'Key'] = key;
    applySettings(patch);
    const P = root.K4ProviderSettings;
    if (!P || typeof P.checkNow !== 'function') throw fail('检查连接的模块没加载：重启软件试试');
    let r;
    try { r = await P.checkNow(); } catch (e) { r = { ok: false, message: messageOf(e) }; }
    m.checks[slot] = { ok: !!(r && r.ok === true), message: text(r && r.message), fp: fingerprint(text(settings()[slot + 'Key']).trim()) };
  }

  async function comfyTest(run, ctx, v) {
    const given = text(v.url).trim() || text(m.comfy.url).trim() || text(settings().comfyUrl).trim() || DEFAULT_COMFY;
    const address = given.trim().replace(/\/+$/, '');
    // An address carrying a user name or password is never sent anywhere.
    if (!httpAddress(address)) throw fail('ComfyUI 地址要填完整，本机默认是 ' + DEFAULT_COMFY);
    m.comfy = { url: address, ok: false, message: '正在连…', version: '', nodeInstalled: null, checking: true };
    applySettings({ comfyUrl: address });
    ctx.publish();
    const H = bridge() && bridge().http;
    if (!H || typeof H.fetch !== 'function') {
      m.comfy = { url: address, ok: false, message: '', version: '', nodeInstalled: null };
      throw fail('这一版软件不能直接连 ComfyUI（缺网络通道）');
    }
    const get = async (path) => {
      try { return obj(await H.fetch({ url: address + path, method: 'GET', headers: {}, timeoutMs: COMFY_TIMEOUT_MS })); } catch (_) { return {}; }
    };
    const body = (r) => {
      let b = r.body;
      if (typeof b === 'string') { try { b = JSON.parse(b); } catch (_) { b = null; } }
      return isObject(b) ? b : null;
    };
    const done = (state) => { if (ctx.active()) m.comfy = Object.assign({ url: address, ok: false, version: '', nodeInstalled: null }, state); };
    const stats = await get('/system_stats');
    if (stats.ok !== true) {
      const status = Number(stats.status) > 0 ? 'HTTP ' + stats.status : '没有回应';
      done({ message: '连不上（' + status + '）：ComfyUI 开着吗？地址和端口对吗？' });
      return;
    }
    const data = body(stats);
    if (!data || !isObject(data.system) || !Array.isArray(data.devices)) { done({ message: '这个地址能打开，但不是 ComfyUI' }); return; }
    const version = text(data.system.comfyui_version);
    const node = await get('/object_info/K4MapImage');
    const info = node.ok === true ? body(node) : null;
    const installed = !!(info && Object.prototype.hasOwnProperty.call(info, 'K4MapImage'));
    done({ ok: true, version, nodeInstalled: installed,
      message: '连上了' + (version ? '（ComfyUI ' + version + '）' : '') + (installed ? ' · K4 映射节点已装好' : ' · 还没装 K4 映射节点') });
    if (!ctx.active()) return;
    if (answersOf(ctx.state()).comfy_cloud !== 'yes') applySettings({ workflowSource: 'local', workflowSourceChosen: true });
  }

  // The address of an item is looked up here, never taken from the window.
  function addressOf(kind, id) {
    const P = root.K4PurchaseInfo;
    let purchase = {};
    try { purchase = obj(P && typeof P.state === 'function' ? P.state() : null); } catch (_) { purchase = {}; }
    if (kind === 'card') return text(obj((Array.isArray(purchase.cards) ? purchase.cards : []).find((c) => c && c.id === id)).url);
    if (kind === 'provider') return text(obj((m.catalog || []).find((r) => r.id === id)).buyUrl);
    if (kind === 'mj') return text(purchase.mjUrl);
    if (kind === 'node') return text(obj(purchase.comfyNode).url);
    return '';
  }
  async function open(ctx, v) {
    const url = addressOf(text(v.kind), text(v.id));
    if (!url) throw fail('这一项的链接还没上架（后台还没填）');
    await ctx.yieldWindow(true);
    const U = bridge();
    let opened = false;
    try { opened = !!(U && typeof U.openExternalUrl === 'function' && (await U.openExternalUrl(url)) === true); } catch (_) { opened = false; }
    if (!opened) { await ctx.yieldWindow(false); throw fail('没能打开浏览器，把这个地址复制到浏览器里：' + url); }
    m.notices.buy = '已经在浏览器里打开。买好了点一下这个窗口就回来（窗口这会儿退到后面了）。';
  }

  async function mjLogin(ctx) {
    const R = await restModule('K4MJRuntime');
    if (!R || typeof R.showWindow !== 'function') throw fail('这一版软件没有 MJ 卡');
    await ctx.yieldWindow(true);
    try { await R.showWindow(); } catch (e) { await ctx.yieldWindow(false); throw fail('MJ 窗口没打开：' + messageOf(e)); }
    m.notices.compute = 'MJ 窗口开了：在里面登录你的 MJ 账号，登好关掉它，点一下这个窗口就回来。';
  }

  async function habitsSmart(v) {
    const r = await applySmart(Array.isArray(v.keys) ? v.keys : undefined);
    if (r.failed.length) m.notices.habits = '改了 ' + r.changed + ' 项；这几项没改成：' + r.failed.join('、');
    else if (r.changed) m.notices.habits = '已经改成推荐设置（' + r.changed + ' 项）。';
    else m.notices.habits = '本来就是推荐设置。';
  }

  async function card(v) {
    const C = Core();
    const id = text(v.id);
    const item = C.CARD_ITEMS.find((c) => c.id === id);
    if (!item || typeof v.show !== 'boolean') throw fail('不认识的卡片');
    await setCards({ [id]: v.show });
    m.notices.cards = (v.show ? '已显示「' : '已藏起「') + item.name + '」卡。随时能在「设置 → 布局与恢复」里改回来。';
  }

  function dropTutorialListener() {
    const off = m.tutorialOff;
    m.tutorialOff = null;
    if (typeof off === 'function') { try { off(); } catch (_) {} }
  }
  async function tutorial(run, ctx) {
    const L = root.K4TutorialLauncher;
    const T = bridge() && bridge().tutorial;
    if (!L || typeof L.open !== 'function' || !T || typeof T.open !== 'function') throw fail('这一版软件没有新手教程窗口');
    await ctx.yieldWindow(true);
    let r;
    try { r = await L.open(''); } catch (e) { r = { ok: false, error: messageOf(e) }; }
    if (isObject(r) && r.ok === false) { await ctx.yieldWindow(false); throw fail('教程没打开：' + text(r.error || '未知原因')); }
    m.notices.tutorial = '教程开着。看完或者点「跳过教程」，会自动回到这里。';
    dropTutorialListener();
    let done = false;
    let unsubscribe = null;
    const remove = () => { done = true; if (typeof unsubscribe === 'function') { try { unsubscribe(); } catch (_) {} } };
    m.tutorialOff = remove;
    const onClosed = async () => {
      if (done) return;
      remove();
      if (m.tutorialOff === remove) m.tutorialOff = null;
      await ctx.yieldWindow(false);
      m.notices.tutorial = '教程关了。没看完的章节以后在「设置 → 关于软件 → 重新看教程」里随时能看。';
      if (ctx.active() && stepOf(ctx.state()) === 'tutorial') { try { await goto(run, 'done', ctx); } catch (_) {} }
      republish();
    };
    if (typeof T.onClosed === 'function') {
      Promise.resolve(T.onClosed(() => { onClosed().catch(() => {}); })).then((off) => {
        unsubscribe = off;
        if (done && typeof off === 'function') { try { off(); } catch (_) {} }
      }, () => {});
    }
  }

  async function perform(run, op, v, ctx) {
    switch (op) {
      case 'step': return goto(run, v.step, ctx);
      case 'accept-terms': return acceptTerms(ctx, v);
      case 'answer': return answer(ctx, v);
      case 'survey-done': return surveyDone(ctx);
      case 'captcha': return loadCaptcha();
      case 'login': return signIn(ctx, v, false);
      case 'register': return signIn(ctx, v, true);
      case 'logout': return logout();
      case 'points': return reloadPoints();
      case 'restore-keys': return restoreKeys();
      case 'redeem': return redeem(v);
      case 'provider': return provider(v);
      case 'comfy-test': return comfyTest(run, ctx, v);
      case 'open': return open(ctx, v);
      case 'mj-login': return mjLogin(ctx);
      case 'resume': return ctx.yieldWindow(false);
      case 'habit': return applyHabit(text(v.key), v.value);
      case 'habits-smart': return habitsSmart(v);
      case 'card': return card(v);
      case 'tutorial': return tutorial(run, ctx);
      default: throw fail('不认识的操作');
    }
  }

  // ── The module's face ─────────────────────────────────────────────────────────────────
  function localKeys() {
    const out = [];
    try { const L = root.localStorage; for (let i = 0; i < L.length; i += 1) out.push(L.key(i)); } catch (_) {}
    return out;
  }
  function begin(run, setupRecord) {
    const C = Core();
    m.record = obj(setupRecord);
    m.startedAt = Date.now();
    m.notices = {};
    m.lastStep = '';
    let receipt = null;
    try { receipt = root.K4FirstRun && typeof root.K4FirstRun.receipt === 'function' ? root.K4FirstRun.receipt() : null; } catch (_) { receipt = null; }
    const keys = localKeys();
    const account = keys.some((k) => { const x = /^lumivander\.a-([^~]+)~.*\.k4\.settings\.v1$/.exec(text(k)); return !!x && x[1] !== 'anonymous'; });
    m.returning = !m.record.guideFresh && !!C && C.isReturning({
      setupFinishedAt: m.record.finishedAt, consentReceipt: !!receipt, tutorialProgress: keys.includes(PROGRESS_KEY), accountSettings: account,
    });
    m.comfy = Object.assign({}, m.comfy, { url: text(settings().comfyUrl).trim() || DEFAULT_COMFY });
    telemetry('start', C && C.STEP_IDS.includes(text(m.record.guideStep)) ? m.record.guideStep : 'welcome');
    loadProfile();
    loadCatalog();
    loadPoints().then(() => republish(), () => {});
    loadPurchase();
  }

  function model(run, setupRecord) {
    const C = Core();
    const record = obj(setupRecord);
    m.record = record;
    const B = backend();
    const s = session();
    const answers = answersOf(record);
    const ready = readinessNow();
    let remembered = null;
    try { remembered = B && typeof B.remembered === 'function' ? B.remembered() : null; } catch (_) { remembered = null; }
    let purchase = null;
    try { purchase = root.K4PurchaseInfo && typeof root.K4PurchaseInfo.state === 'function' ? copy(root.K4PurchaseInfo.state()) : null; } catch (_) { purchase = null; }
    const values = habitValues();
    const smart = smartNow();
    const L = root.K4TutorialLauncher;
    const T = root.K4Tutorial;
    const U = bridge();
    let pending = 0;
    try { pending = L && typeof L.pending === 'function' ? (L.pending() || []).length : 0; } catch (_) { pending = 0; }
    let layoutReady = false;
    try { layoutReady = !!(layout() && layout().isReady && layout().isReady()); } catch (_) { layoutReady = false; }
    return {
      version: C.GUIDE_VERSION,
      step: stepOf(record),
      required: !!(run && run.required),
      returning: m.returning,
      consent: consent(),
      answers,
      surveyComplete: C.surveyComplete(answers),
      needsLogin: C.needsLogin(answers),
      account: {
        signedIn: s.signedIn === true,
        email: text(obj(s.account).email),
        remembered: remembered ? text(remembered.email) : '',
        points: s.signedIn === true ? copy(m.points) : null,
        pointsError: s.signedIn === true ? m.pointsError : '',
        captchaSvg: m.captcha ? m.captcha.svg : '',
        cloudKeys: s.signedIn === true ? m.cloudKeys : null,
      },
      slots: slotStates(),
      currentSlot: currentSlot(),
      grsMode: text(settings().grsMode),
      compute: { imageComputeSource: text(settings().imageComputeSource), workflowSource: text(settings().workflowSource) },
      comfy: Object.assign(copy(m.comfy), { gpu: copy(m.gpu) }),
      purchase,
      catalog: copy(m.catalog),
      catalogError: m.catalogError,
      needs: C.purchaseNeeds(answers, ready),
      ready,
      habits: {
        values, runtimeOptions: copy(runtimeOptions()), scaleSupported: scaleSupported(),
        smart: smart.values, why: smart.why, diff: C.smartDiff(values, smart.values), machine: machineNow().summary,
      },
      cards: { ready: layoutReady, shown: cardsShown(), recommend: C.cardRecommend(answers) },
      tutorial: {
        pending,
        total: T && Array.isArray(T.chapters) ? T.chapters.length : 0,
        available: !!(L && typeof L.open === 'function' && U && U.tutorial && typeof U.tutorial.open === 'function'),
      },
      notices: Object.assign({}, m.notices),
      busyOp: m.busyOp,
      yielded: !!(run && run.yielded),
      notice: text(run && run.notice),
    };
  }

  async function handle(run, value, context) {
    const v = obj(value);
    const op = text(v.op);
    const ctx = context || {};
    const area = AREAS[op] || 'nav';
    m.busyOp = op;
    if (!KEEP_NOTICE.includes(op)) delete m.notices[area];
    try {
      if (!Core()) throw fail('引导的规则没加载：重启软件试试');
      await perform(run, op, v, ctx);
    } catch (e) {
      m.notices[area] = messageOf(e);
    } finally {
      m.busyOp = '';
    }
  }

  function finished() {
    telemetry('finish');
    try { root.sessionStorage.setItem(AUTO_SHOWN_KEY, '1'); } catch (_) {}
    dropTutorialListener();
  }

  function quitting() {
    telemetry('quit', stepOf(m.record));
    const T = root.K4Telemetry;
    if (T && typeof T.flush === 'function') { try { Promise.resolve(T.flush()).catch(() => {}); } catch (_) {} }
  }

  function contextChanged() {
    m.checks = {};
    m.points = null;
    m.pointsError = '';
    Promise.all([loadPoints(), loadCloudKeys()]).then(() => republish(), () => republish());
  }

  root.K4Onboarding = Object.freeze({
    get version() { const C = Core(); return C ? C.GUIDE_VERSION : undefined; },
    configure(services) { host = Object.assign({}, services || {}); },
    begin,
    model,
    handle,
    readiness: () => readinessNow(),
    finished,
    quitting,
    contextChanged,
    // The settings' "重新打开新手引导".
    open: () => (root.K4Setup && typeof root.K4Setup.open === 'function' ? root.K4Setup.open({ guide: true }) : Promise.reject(fail('设置模块没加载'))),
  });
})(typeof window !== 'undefined' ? window : globalThis);
