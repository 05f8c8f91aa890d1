/* K4AccountCenter — "账号与服务": points and billing with card-code redemption and low-balance
 * reminders, the user's support tickets, and the platform's service status and notices; as a
 * dialog or embedded in a settings or records page. K4AccountRecovery — "找回密码".
 * Every request goes through K4Backend; a reply is used only while the view, the tab, the
 * request sequence and the session key are still the ones it was asked for. */
(function (root) {
  'use strict';

  const PAGE = 20;
  const THRESHOLD_MAX = 100000000;
  const POOLS = { common: '通用积分', banana: 'Banana 积分' };
  const KINDS = { consume: '任务扣费', recharge: '卡密充值', admin_adjust: '人工调整', refund: '退款' };
  const TICKET_STATES = { open: '待处理', in_progress: '处理中', resolved: '已解决', closed: '已关闭' };
  const SERVICES = { banana: 'Banana', forge: 'Forge', comfyui: 'ComfyUI', dlss: 'DLSS', account: '账号服务' };
  const SERVICE_STATES = { operational: '运行正常', degraded: '部分受影响', maintenance: '维护中', unavailable: '不可用', unconfigured: '未配置' };
  const OFFLINE = /超时|time\s?out|timed\s?out|error sending request|failed to fetch|连不上|网络/i;

  let services = {};
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const c = { view: null, tab: 'billing', seq: 0, key: '', ledger: null, tickets: null, notices: null, offset: 0, pool: '', pending: false, ledgerOpen: false, listening: false, timer: null };

  function client() { return services.backend !== undefined ? services.backend : root.K4Backend || null; }
  function snap() { const b = client(); return b && typeof b.state === 'function' ? b.state() || {} : {}; }
  function sessionKey() {
    const st = snap();
    if (!st.signedIn) return '';
    return [text(st.baseUrl), text(st.account && st.account.id), Number(st.sessionVersion) || 0].join('|');
  }
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function button(parent, label, fn, kind) {
    const b = el('button', 'k4-btn' + (kind ? ' k4-btn-' + kind : ''), parent, label);
    b.type = 'button';
    if (fn) b.addEventListener('click', fn);
    return b;
  }

  // ── Thresholds ───────────────────────────────────────────────────────────────────
  function thresholdKey() {
    const st = snap();
    return 'lumivander.account-threshold.v1:' + encodeURIComponent(text(st.baseUrl)) + ':' + encodeURIComponent(text(st.account && st.account.id) || 'anonymous');
  }
  function thresholds() {
    try {
      const v = JSON.parse(root.localStorage.getItem(thresholdKey()) || 'null');
      const ok = (n) => Number.isInteger(n) && n >= 0 && n <= THRESHOLD_MAX;
      return { common: isObject(v) && ok(v.common) ? v.common : 0, banana: isObject(v) && ok(v.banana) ? v.banana : 0 };
    } catch (_) { return { common: 0, banana: 0 }; }
  }
  function parseThreshold(raw) {
    const t = text(raw).trim();
    if (!/^\d+$/.test(t)) return null;
    const n = Number(t);
    return n <= THRESHOLD_MAX ? n : null;
  }
  function saveThresholds(common, banana) {
    const a = parseThreshold(common), b = parseThreshold(banana);
    if (a === null || b === null) throw new Error('提醒阈值必须为 0 至 100000000 的整数');
    try { root.localStorage.setItem(thresholdKey(), JSON.stringify({ common: a, banana: b })); } catch (_) {}
    return { common: a, banana: b };
  }
  function balancesOf(ledger) {
    const src = isObject(ledger) ? (ledger.balances || ledger.points || ledger.balance || {}) : {};
    return { common: Number(src.common), banana: Number(src.banana) };
  }
  function warningText(ledger) {
    const t = thresholds();
    const bal = balancesOf(ledger);
    const parts = [];
    for (const pool of ['common', 'banana']) {
      if (t[pool] > 0 && Number.isFinite(bal[pool]) && bal[pool] < t[pool]) parts.push(POOLS[pool] + '余额低于 ' + t[pool] + '，请检查账单或兑换卡密。');
    }
    return parts.join(' ');
  }

  // ── Loading ──────────────────────────────────────────────────────────────────────
  function isOffline(e) { return OFFLINE.test(text(e && e.message)) || OFFLINE.test(text(e)); }
  function reportFailure(e, tab) {
    const v = c.view;
    const message = text(e && e.message) || text(e) || '操作未完成，请稍后重试。';
    if (v) { v.status.textContent = message; v.status.dataset.kind = 'err'; }
    try {
      if (root.ERR && typeof root.ERR.report === 'function') {
        const extra = { message, errorCode: text(e && e.code), tab };
        if (isOffline(e)) extra.resolveKey = 'backend-offline';
        root.ERR.report('ACCOUNT_CENTER_FAILED', extra);
      }
    } catch (_) {}
  }

  async function load(quiet) {
    const v = c.view;
    if (!v || c.pending) return;
    const key = sessionKey();
    if (!key) { render(); return; }
    const token = { seq: ++c.seq, key, tab: c.tab };
    setNavDisabled(true);
    if (!quiet) v.status.textContent = '正在刷新…';
    const b = client();
    try {
      let reply;
      if (token.tab === 'billing') reply = await b.pointLedger({ offset: c.offset, limit: PAGE, pool: c.pool || undefined });
      else if (token.tab === 'support') reply = await b.supportTickets();
      else reply = await b.accountNotices();
      if (c.view !== v || c.seq !== token.seq || sessionKey() !== token.key || c.tab !== token.tab) return;
      if (token.tab === 'billing') c.ledger = isObject(reply) ? reply : {};
      else if (token.tab === 'support') c.tickets = isObject(reply) && Array.isArray(reply.tickets) ? reply.tickets : (Array.isArray(reply) ? reply : []);
      else c.notices = isObject(reply) ? reply : {};
      // Typing is never lost: a quiet reload while a form has focus only refreshes the warning.
      const focused = root.document.activeElement;
      if (quiet && focused && v.body.contains(focused) && /^(INPUT|TEXTAREA|SELECT)$/.test(focused.tagName)) {
        const w = v.body.querySelector('[data-ac-warning]');
        if (w) w.textContent = token.tab === 'billing' ? warningText(c.ledger) : w.textContent;
      } else {
        render();
      }
      const now = new Date();
      v.status.textContent = '已更新 · ' + now.toLocaleTimeString('zh-CN', { hour12: false });
      v.status.dataset.kind = '';
    } catch (e) {
      if (c.view !== v || c.seq !== token.seq || sessionKey() !== token.key) return;
      reportFailure(e, token.tab);
      const has = token.tab === 'billing' ? c.ledger : token.tab === 'support' ? c.tickets : c.notices;
      if (!has) { v.body.textContent = ''; el('p', 'k4-ac-empty', v.body, v.embedded ? '未能读取数据。网络恢复后会自动重读（每分钟也会自己再试一次）。' : '未能读取数据，请检查连接后点击“刷新当前页”。'); }
    } finally {
      if (c.view === v && c.seq === token.seq) setNavDisabled(false);
    }
  }

  function setNavDisabled(all) {
    const v = c.view;
    if (!v) return;
    const total = Number(c.ledger && c.ledger.total) || 0;
    for (const b of v.root.querySelectorAll('[data-ac-prev],[data-ac-next],[data-ac-refresh]')) {
      if (all) { b.disabled = true; continue; }
      if (b.hasAttribute('data-ac-prev')) b.disabled = c.offset <= 0;
      else if (b.hasAttribute('data-ac-next')) b.disabled = c.offset + PAGE >= total;
      else b.disabled = false;
    }
  }

  async function mutate(action, done) {
    const v = c.view;
    if (!v || c.pending) return;
    c.pending = true;
    const key = sessionKey();
    for (const b of v.body.querySelectorAll('button')) b.disabled = true;
    v.status.textContent = '正在提交…';
    try {
      const reply = await action();
      if (sessionKey() !== key) return;
      c.pending = false;
      await load(true);
      const msg = isObject(reply) && isObject(reply.allocation) && reply.allocation.message ? text(reply.allocation.message) : done;
      if (c.view) c.view.status.textContent = msg;
    } catch (e) {
      if (sessionKey() === key) reportFailure(e, c.tab);
      if (c.view) for (const b of c.view.body.querySelectorAll('button')) b.disabled = false;
    } finally {
      if (sessionKey() === key) c.pending = false;
    }
  }

  // ── Rendering ────────────────────────────────────────────────────────────────────
  function render() {
    const v = c.view;
    if (!v) return;
    for (const t of v.tabs) t.setAttribute('aria-selected', String(t.dataset.tab === c.tab));
    v.body.textContent = '';
    if (!sessionKey()) {
      el('p', '', v.body, '请先登录，再查看本人的账单、客服记录和服务公告。');
      button(v.body, '登录账号', () => {
        if (root.K4RouteRegistry && typeof root.K4RouteRegistry.open === 'function') root.K4RouteRegistry.open('settings/account');
        else if (typeof services.navigate === 'function') services.navigate('account');
      }, 'primary');
      return;
    }
    const data = c.tab === 'billing' ? c.ledger : c.tab === 'support' ? c.tickets : c.notices;
    if (!data) { for (let i = 0; i < 5; i++) el('div', 'k4-ac-placeholder', v.body); return; }
    if (c.tab === 'billing') renderBilling(v);
    else if (c.tab === 'support') renderSupport(v);
    else renderService(v);
    setNavDisabled(false);
  }

  function renderBilling(v) {
    const L = c.ledger || {};
    const bal = balancesOf(L);
    const top = el('div', 'k4-ac-balances', v.body);
    for (const pool of ['common', 'banana']) {
      const box = el('div', 'k4-ac-balance', top);
      el('span', '', box, POOLS[pool]);
      el('strong', '', box, Number.isFinite(bal[pool]) ? bal[pool] : '—');
    }
    const warn = el('p', 'k4-ac-warning', v.body, warningText(L));
    warn.setAttribute('data-ac-warning', '');
    if (isObject(L.allocation) && L.allocation.message) el('p', 'k4-ac-allocation', v.body, text(L.allocation.message));
    const redeem = el('div', 'k4-ac-redeem', v.body);
    if (v.embedded && !(v.root.closest && v.root.closest('[data-redeem-open]'))) redeem.hidden = true;
    const code = el('input', '', redeem);
    code.type = 'password';
    code.maxLength = 256;
    code.placeholder = '输入尚未使用的卡密';
    code.setAttribute('data-ac-code', '');
    button(redeem, '兑换积分', () => {
      const value = code.value.trim();
      if (!value) return;
      code.value = '';
      mutate(() => client().redeemPoints(value), '兑换成功，余额和账单已刷新');
    }, 'primary');
    el('p', 'k4-ac-note', redeem, '兑换后积分立刻到账，余额和账单会自动刷新。');
    el('p', 'k4-ac-buy', redeem, buyLine());
    const fold = el('details', 'k4-ac-ledger', v.body);
    fold.open = c.ledgerOpen;
    fold.addEventListener('toggle', () => { c.ledgerOpen = fold.open; });
    const total = Number(L.total) || 0;
    el('summary', '', fold, '积分账单 · 共 ' + total + ' 条');
    const filter = el('div', 'k4-ac-pools', fold);
    for (const [id, name] of [['', '全部'], ['common', '通用积分'], ['banana', 'Banana 积分']]) {
      const b = button(filter, name, () => { c.pool = id; c.offset = 0; load(false); });
      b.setAttribute('aria-pressed', String(c.pool === id));
    }
    const rows = Array.isArray(L.entries) ? L.entries : Array.isArray(L.items) ? L.items : Array.isArray(L.ledger) ? L.ledger : [];
    if (!rows.length) {
      el('p', '', fold, '还没有积分记录');
      el('p', 'k4-ac-hint', fold, '兑换卡密、用平台算力生成之后，每一笔都会记在这里');
    }
    const list = el('ul', 'k4-ac-rows', fold);
    for (const r of rows) {
      const li = el('li', '', list);
      el('span', '', li, text(r.note) || KINDS[r.kind] || text(r.kind));
      const amount = Number(r.amount) || 0;
      el('span', '', li, (amount > 0 ? '+' : '') + amount + ' ' + (POOLS[r.pool] || ''));
      const when = el('time', '', li, text(r.created_at || r.createdAt));
      when.title = text(r.created_at || r.createdAt);
      if (r.task_id || r.taskId) el('span', '', li, '任务 ' + text(r.task_id || r.taskId));
    }
    const pager = el('div', 'k4-ac-pager', fold);
    button(pager, '上一页', () => { c.offset = Math.max(0, c.offset - PAGE); load(false); }).setAttribute('data-ac-prev', '');
    el('span', '', pager, '共 ' + total + ' 条 · 第 ' + (Math.floor(c.offset / PAGE) + 1) + ' 页');
    button(pager, '下一页', () => { c.offset += PAGE; load(false); }).setAttribute('data-ac-next', '');
    el('p', 'k4-ac-note', fold, '平台积分以服务器账单为准；自己的 API / RH 费用请到对应服务商查看。失败和取消不会自动退款。');
    const tf = el('details', 'k4-ac-thresholds', v.body);
    el('summary', '', tf, '余额提醒（低于多少提醒你）');
    const t = thresholds();
    const inputs = {};
    for (const pool of ['common', 'banana']) {
      const l = el('label', '', tf);
      el('span', '', l, POOLS[pool]);
      inputs[pool] = el('input', '', l);
      inputs[pool].value = String(t[pool]);
      inputs[pool].setAttribute('data-ac-threshold', pool);
    }
    button(tf, '保存', () => {
      try {
        saveThresholds(inputs.common.value, inputs.banana.value);
        warn.textContent = warningText(c.ledger);
        v.status.textContent = '余额提醒已保存';
        v.status.dataset.kind = '';
      } catch (e) { v.status.textContent = e.message; v.status.dataset.kind = 'err'; }
    }).setAttribute('data-ac-threshold-save', '');
    el('p', 'k4-ac-note', tf, '设为 0 关闭提醒。阈值只存在本机当前账号；每分钟自动刷新一次余额，不会自动充值。');
  }

  function buyLine() {
    const P = root.K4PurchaseInfo;
    const st = P && typeof P.state === 'function' ? P.state() : null;
    const cards = st && Array.isArray(st.cards) && st.cards.some((x) => x.url) ? st.cards.filter((x) => x.url) : null;
    const labels = cards ? cards.map((x) => x.label) : ['通用积分（Forge 积分）', 'Banana 积分（不稳定但便宜）'];
    const support = st ? st.support : '';
    return '卡密在哪买：' + labels.join(' · ') + '（闲鱼，价格以页面为准' + (support ? '；' + support : '') + '）';
  }

  function renderSupport(v) {
    const form = el('section', 'k4-ac-newticket', v.body);
    el('h4', '', form, '登记新工单');
    const subject = el('input', '', form);
    subject.maxLength = 120;
    subject.placeholder = '简述遇到的问题';
    const body = el('textarea', '', form);
    body.maxLength = 5000;
    body.placeholder = '请说明操作步骤和错误；不要填写密码、Key 或验证码。';
    button(form, '登记工单', () => {
      const s1 = subject.value.trim(), b1 = body.value.trim();
      if (!s1 || !b1) { v.status.textContent = '请填写标题和问题说明'; v.status.dataset.kind = 'err'; return; }
      mutate(() => client().submitSupportTicket(s1, b1), '工单已登记');
    }, 'primary');
    el('p', 'k4-ac-note', form, '人工工作时间：北京时间 12:00–20:00。仅显示本人记录。');
    el('h4', '', v.body, '我的工单与回复');
    const tickets = c.tickets || [];
    if (!tickets.length) el('p', '', v.body, '尚未登记工单。');
    for (const t of tickets) {
      const d = el('details', 'k4-ac-ticket', v.body);
      el('summary', '', d, text(t.subject) + ' · ' + (TICKET_STATES[t.status] || text(t.status)) + ' · ' + text(t.updated_at || t.updatedAt));
      el('p', '', d, text(t.body));
      for (const r of Array.isArray(t.replies) ? t.replies : []) el('p', 'k4-ac-reply', d, (r.staff || r.from === 'staff' ? '客服回复' : '我的补充') + '：' + text(r.body));
      const reply = el('textarea', '', d);
      reply.maxLength = 5000;
      reply.placeholder = '补充说明';
      reply.setAttribute('data-ac-reply', text(t.id));
      button(d, '发送补充', () => {
        const b1 = reply.value.trim();
        if (!b1) return;
        mutate(() => client().replySupportTicket(t.id, b1), '补充已发送');
      });
    }
  }

  function renderService(v) {
    const N = c.notices || {};
    el('h4', '', v.body, '平台服务公告状态');
    const status = isObject(N.status) ? N.status : N;
    const list = Array.isArray(status.services) ? status.services : [];
    if (list.length) {
      el('p', 'k4-ac-note', v.body, '由平台发布的服务状态，更新时间：' + text(status.updated_at || status.updatedAt) + '。不代表当前机器已完成真实服务调用。');
      const ul = el('ul', '', v.body);
      for (const s of list) el('li', '', ul, (SERVICES[s.id || s.name] || text(s.name || s.id)) + ' · ' + (SERVICE_STATES[s.state || s.status] || '未配置'));
    } else el('p', '', v.body, '平台尚未配置服务状态。');
    el('h4', '', v.body, '公告');
    const notices = Array.isArray(N.notices) ? N.notices : Array.isArray(N.announcements) ? N.announcements : [];
    if (notices.length) for (const n of notices) { const d = el('article', 'k4-ac-notice', v.body); el('strong', '', d, text(n.title)); el('time', '', d, text(n.published_at || n.created_at)); el('p', '', d, text(n.body || n.text)); }
    else el('p', '', v.body, N.configured === false ? '公告服务尚未配置。' : '现在没有公告。');
  }

  // ── Frames ───────────────────────────────────────────────────────────────────────
  function frame(container, tab, embedded) {
    const rootEl = el('div', 'k4-account-center' + (embedded ? ' is-embedded' : ''), container);
    const tabsEl = el('div', 'k4-ac-tabs', rootEl);
    tabsEl.setAttribute('role', 'tablist');
    const tabs = [['billing', '积分与账单'], ['support', '我的客服工单'], ['service', '服务与公告']].map(([id, name]) => {
      const b = button(tabsEl, name, () => { c.tab = id; render(); load(false); });
      b.dataset.tab = id;
      b.setAttribute('role', 'tab');
      return b;
    });
    const body = el('div', 'k4-ac-body', rootEl);
    const foot = el('div', 'k4-ac-foot', rootEl);
    const status = el('span', 'k4-ac-status', foot);
    status.setAttribute('role', 'status');
    const refresh = button(foot, '刷新当前页', () => load(false));
    refresh.setAttribute('data-ac-refresh', '');
    if (embedded) refresh.hidden = true;
    c.tab = ['billing', 'support', 'service'].includes(tab) ? tab : 'billing';
    return { root: rootEl, tabs, body, status, embedded };
  }

  function onSessionChange() {
    const key = sessionKey();
    if (key === c.key) return;
    c.key = key;
    c.seq += 1;
    c.pending = false;
    Object.assign(c, { ledger: null, tickets: null, notices: null, offset: 0, pool: '' });
    if (c.view) { render(); load(false); }
  }
  function listen() {
    if (c.listening) return;
    c.listening = true;
    c.key = sessionKey();
    const b = client();
    if (b && typeof b.onChange === 'function') b.onChange(onSessionChange);
    root.addEventListener('online', () => { if (c.view) load(true); });
  }
  function startTimer() {
    clearInterval(c.timer);
    c.timer = setInterval(() => { if (c.view && !c.pending && (c.tab === 'billing' || c.tab === 'support')) load(true); }, 60000);
  }

  function mount(container, tab) {
    listen();
    if (c.view) close();
    c.view = frame(container, tab, true);
    render();
    load(false);
    startTimer();
    const v = c.view;
    return () => { if (c.view === v) close(); };
  }

  function open(tab) {
    listen();
    if (tab === 'billing' && root.K4RouteRegistry && typeof root.K4RouteRegistry.open === 'function') return root.K4RouteRegistry.open('records/billing');
    if (typeof services.navigate === 'function') return services.navigate(tab || 'billing');
    if (c.view) close();
    const opener = root.document.activeElement;
    const shade = el('div', 'k4-ac-dialog', root.document.body);
    shade.setAttribute('role', 'dialog');
    shade.setAttribute('aria-modal', 'true');
    el('h2', '', shade, '账号与服务');
    el('p', '', shade, '查看积分、处理问题、了解平台公告');
    button(shade, '关闭', () => close());
    c.view = frame(shade, tab, false);
    c.view.shade = shade;
    c.view.opener = opener;
    c.view.onKey = (e) => { if (e.key === 'Escape') close(); };
    root.addEventListener('keydown', c.view.onKey, true);
    render();
    load(false);
    startTimer();
    return true;
  }

  function close() {
    const v = c.view;
    if (!v) return;
    c.view = null;
    c.seq += 1;
    clearInterval(c.timer);
    if (v.onKey) root.removeEventListener('keydown', v.onKey, true);
    (v.shade || v.root).remove();
    if (v.opener && v.opener.isConnected) { try { v.opener.focus(); } catch (_) {} }
  }

  function configure(next) { services = Object.assign({}, services, next || {}); }

  // Any buy button anywhere opens its address in the system browser.
  if (root.document && typeof root.document.addEventListener === 'function') {
    root.document.addEventListener('click', async (e) => {
      const t = e.target && e.target.closest ? e.target.closest('[data-account-buy]') : null;
      if (!t) return;
      const url = t.getAttribute('data-account-buy');
      const P = root.K4PurchaseInfo;
      if (!url || (P && !P.linkUrl(url))) return;
      let ok = false;
      try { ok = !!(root.uiwin && typeof root.uiwin.openExternalUrl === 'function' && (await root.uiwin.openExternalUrl(url)) === true); } catch (_) { ok = false; }
      if (!ok && root.UI && typeof root.UI.toast === 'function') root.UI.toast('没能打开浏览器，请手动打开：' + url, 'warn', 8000);
    });
  }

  root.K4AccountCenter = { configure, open, mount, close, refresh: () => load(false), _warningText: warningText, _saveThresholds: saveThresholds };

  // ── Password recovery ────────────────────────────────────────────────────────────
  let recoverySeq = 0;
  function recoveryOpen(options) {
    const o = options || {};
    const opener = root.document.activeElement;
    const d = el('div', 'k4-recovery', root.document.body);
    d.setAttribute('role', 'dialog');
    // Modal: the window takes every click while it is open (its transparent parts would let the
    // pointer through to whatever lies behind it) and the cards beneath take no keys.
    d.setAttribute('aria-modal', 'true');
    const heading = el('h2', '', d, '找回密码');
    heading.id = 'k4-recovery-title-' + (++recoverySeq);
    d.setAttribute('aria-labelledby', heading.id);
    const field = (label, type, max) => { const l = el('label', '', d); el('span', '', l, label); const i = el('input', '', l); i.type = type; if (max) i.maxLength = max; return { l, i }; };
    const email = field('注册邮箱', 'email', 254);
    email.i.value = text(o.email);
    const code = field('邮箱验证码', 'text', 6);
    const pw = field('新密码', 'password', 256);
    pw.i.placeholder = '至少 8 位';
    pw.i.minLength = 8;
    const pw2 = field('确认新密码', 'password', 256);
    for (const f of [code, pw, pw2]) f.l.hidden = true;
    const status = el('p', 'k4-recovery-status', d, '密码重设后，所有设备及课程网站、后台都需要重新登录。');
    status.setAttribute('role', 'status');
    const actions = el('div', 'k4-recovery-actions', d);
    const submit = button(actions, '发送验证码', null, 'primary');
    const resend = button(actions, '重新发送', null);
    resend.hidden = true;
    const cancel = button(actions, '取消', () => done());
    let stage = 'request';
    let countdown = null;
    const say = (reply) => {
      if (isObject(reply) && reply.delivery === 'development' && reply.devCode) return '开发测试验证码：' + text(reply.devCode) + '（未发送真实邮件）';
      return text(reply && reply.message);
    };
    function startCountdown() {
      let n = 60;
      resend.disabled = true;
      resend.textContent = '60 秒后重发';
      clearInterval(countdown);
      countdown = setInterval(() => {
        n -= 1;
        if (n <= 0) { clearInterval(countdown); resend.disabled = false; resend.textContent = '重新发送'; return; }
        resend.textContent = n + ' 秒后重发';
      }, 1000);
    }
    const failWith = (e) => { status.textContent = text(e && e.message) || '操作未完成，请稍后重试。'; status.dataset.kind = 'err'; };
    async function request() {
      const reply = await client().requestPasswordRecovery(email.i.value.trim());
      status.textContent = say(reply);
      status.dataset.kind = '';
      email.i.readOnly = true;
      for (const f of [code, pw, pw2]) { f.l.hidden = false; f.i.required = true; }
      submit.textContent = '重设密码';
      resend.hidden = false;
      stage = 'reset';
      startCountdown();
    }
    submit.addEventListener('click', async () => {
      try {
        if (stage === 'request') { await request(); return; }
        if (stage !== 'reset') return;
        if (pw.i.value !== pw2.i.value) { status.textContent = '两次输入的新密码不一致。'; status.dataset.kind = 'err'; return; }
        const reply = await client().resetPassword(email.i.value.trim(), code.i.value.trim(), pw.i.value);
        status.textContent = say(reply);
        for (const f of [code, pw, pw2]) { f.i.value = ''; f.l.hidden = true; }
        submit.hidden = true;
        resend.hidden = true;
        cancel.textContent = '返回登录';
        stage = 'done';
      } catch (e) { failWith(e); }
    });
    resend.addEventListener('click', () => { if (!resend.disabled) request().catch(failWith); });
    const onKey = (e) => { if (e.key === 'Escape') done(); };
    root.addEventListener('keydown', onKey, true);
    function done() {
      clearInterval(countdown);
      root.removeEventListener('keydown', onKey, true);
      d.remove();
      if (opener && opener.isConnected) { try { opener.focus(); } catch (_) {} }
      if (typeof o.onClose === 'function') { try { o.onClose(); } catch (_) {} }
    }
    return { close: done, element: d };
  }
  root.K4AccountRecovery = { open: recoveryOpen };
})(typeof window !== 'undefined' ? window : globalThis);
