/* K4CommunityCenter — the older "社区与客服" surface: the leaderboard, prompt search with likes
 * and saves, prompt submission behind e-mail or phone verification, and a support-ticket
 * form. Everything needs a signed-in account and goes through K4Backend; text from the
 * service is set as element text only. Late answers (a reload or an account switch while a
 * request was out) are dropped by a version number. */
(function (root) {
  'use strict';

  const PERIODS = [['day', '今日'], ['week', '本周'], ['month', '本月']];
  let services = {};
  const s = { version: 0, account: '', period: 'day', query: '', board: null, prompts: null, summary: null, error: '', loading: false, statuses: {}, forms: {}, verify: { channel: 'email', target: '', code: '' } };
  const views = new Set();
  let offClient = null;
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const listOf = (v, ...keys) => { if (Array.isArray(v)) return v; for (const k of keys) if (isObject(v) && Array.isArray(v[k])) return v[k]; return []; };
  const msg = (e, fallback) => text(e && e.message ? e.message : '') || fallback;
  function client() { return services.backend !== undefined ? services.backend : root.K4Backend || null; }
  function snap() { const b = client(); try { return (b && typeof b.state === 'function' && b.state()) || {}; } catch (_) { return {}; } }
  function nameOf(name, id) { return text(name).trim() || '用户***' + text(id).slice(-4); }
  function verified(a) { return !!(a && (a.email_verified_at || a.phone_verified_at)); }

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function button(parent, label, fn, kind) {
    const b = el('button', 'settings-btn' + (kind ? ' settings-btn-' + kind : ''), parent, label);
    b.type = 'button';
    if (fn) b.addEventListener('click', fn);
    return b;
  }
  // The view is redrawn on every answer; what the user is typing lives in the state, not in
  // the elements, so a redraw never takes it away.
  function field(parent, tag, placeholder, key) {
    const n = el(tag, '', parent);
    n.placeholder = placeholder;
    n.setAttribute('data-ccn-' + key, '');
    n.value = text(s.forms[key]);
    n.addEventListener('input', () => { s.forms[key] = n.value; });
    return n;
  }
  function paint() { for (const v of Array.from(views)) { if (!v.node.isConnected) { views.delete(v); continue; } try { v.draw(); } catch (_) {} } }
  function setStatus(where, t) { s.statuses[where] = text(t); paint(); }

  async function refresh() {
    const st = snap();
    const mine = ++s.version;
    if (!st.signedIn) { Object.assign(s, { board: null, prompts: null, summary: null, error: '', loading: false }); paint(); return; }
    const b = client();
    s.loading = true;
    paint();
    try {
      const [board, prompts, summary] = await Promise.all([b.leaderboard(s.period), b.communityPrompts(s.query, 'approved'), b.communitySummary()]);
      if (mine !== s.version) return;
      s.board = listOf(board, 'entries', 'leaderboard');
      s.prompts = listOf(prompts, 'prompts', 'items');
      s.summary = isObject(summary) ? summary : {};
      s.error = '';
    } catch (e) {
      if (mine !== s.version) return;
      s.error = msg(e, '社区暂时无法加载');
    }
    s.loading = false;
    paint();
  }

  function onClient(st) {
    const id = text(st && st.account && st.account.id);
    if (id === s.account) { paint(); return; }
    s.account = id;
    s.version += 1;
    Object.assign(s, { board: null, prompts: null, summary: null, error: '', loading: false, statuses: {}, forms: {}, verify: { channel: 'email', target: '', code: '' } });
    if (views.size) refresh(); else paint();
  }

  async function act(where, fn, okText, failText) {
    const mine = s.version;
    try {
      const r = await fn();
      if (mine !== s.version) return null;
      setStatus(where, typeof okText === 'function' ? okText(r) : okText);
      return r;
    } catch (e) {
      if (mine === s.version) setStatus(where, failText + '：' + msg(e, '未知原因'));
      return null;
    }
  }

  function back() {
    const go = services.back || (() => { if (typeof root.openServiceWorkspace === 'function') root.openServiceWorkspace('account'); });
    try { go(); } catch (_) {}
  }

  function draw(page) {
    page.textContent = '';
    const st = snap();
    el('h3', 'settings-section-title', page, '社区与客服');
    if (!st.signedIn) {
      el('p', 'settings-note', page, '社区排行榜、提示词投稿和在线状态仅对已登录账号开放。');
      el('p', 'settings-note ccn-status', page, '当前未登录：不能查看在线社区内容、排行榜或提交工单。');
      button(page, '去连接与账号', back, 'primary');
      return;
    }
    const a = st.account || {};
    if (s.error) el('p', 'ccn-error', page, s.error);
    else if (s.loading && !s.summary) el('p', 'settings-note', page, '正在读取社区…');
    if (s.summary) {
      const aw = isObject(s.summary.awards) && s.summary.awards.configured;
      el('p', 'ccn-summary', page, '近 5 分钟共同修图：' + (Number(s.summary.activeUsers) || 0) + ' 人（仅统计主动参与者） · ' + (aw ? '本月奖品已公布' : '本月奖品尚未公布，不承诺金额'));
    }
    // Privacy switches.
    const priv = el('section', 'settings-section ccn-privacy', page);
    for (const [field, key, label, on, off] of [
      ['showRankName', 'show_rank_name', '在排行榜显示已审核昵称（默认匿名）', '排行榜昵称显示已开启。', '排行榜已恢复匿名。'],
      ['shareActivity', 'share_activity', '参与陪伴人数统计（默认打开；关掉后云端预设不再同步）', '陪伴人数统计已开启。', '已停止分享在线状态。'],
    ]) {
      // The page's switch: the box underneath stays the control that takes the keyboard.
      const l = el('label', 'tgl ccn-check', priv);
      el('span', 'tgl-label', l, label);
      const box = el('input', '', l);
      box.type = 'checkbox';
      box.checked = a[key] === true || a[key] === 1;
      box.setAttribute('data-ccn-privacy', field);
      el('span', 'tgl-track', l).setAttribute('aria-hidden', 'true');
      box.addEventListener('change', async () => {
        const want = box.checked;
        const mine = s.version;
        try {
          await client().communityPrivacy({ [field]: want });
          if (mine === s.version) setStatus('privacy', want ? on : off);
        } catch (e) {
          if (mine !== s.version) return;
          box.checked = !want;
          setStatus('privacy', msg(e, '隐私设置未保存'));
        }
      });
    }
    el('p', 'settings-note', priv, '开启后仅上报操作中或等待生成的短时状态，不发送图片、提示词或项目名称。关闭不影响查看社区和服务状态。');
    if (s.statuses.privacy) el('p', 'settings-note ccn-status', priv, s.statuses.privacy);
    // Leaderboard.
    const rank = el('section', 'settings-section ccn-rank', page);
    const periods = el('div', 'ccn-periods', rank);
    for (const [id, label] of PERIODS) {
      const b = button(periods, label, () => { if (s.period === id) return; s.period = id; refresh(); });
      b.setAttribute('aria-pressed', String(s.period === id));
    }
    if (s.board && !s.board.length) el('p', 'settings-note', rank, '这个周期还没有可展示的生成结果。');
    const board = el('div', 'ccn-board', rank);
    for (const [i, r] of (s.board || []).entries()) {
      el('div', 'ccn-row', board, (Number(r.rank) || i + 1) + '. ' + nameOf(r.displayName || r.name, r.accountId || r.account_id || r.id) + ' · 成功返回 ' + (Number(r.imageCount ?? r.count) || 0) + ' 张');
    }
    // Prompt search.
    const search = el('section', 'settings-section ccn-prompts', page);
    el('h4', '', search, '搜索提示词');
    const row = el('div', 'ccn-search', search);
    const q = el('input', 'ccn-query', row);
    q.type = 'search';
    q.placeholder = '输入标题或提示词关键词';
    q.value = s.query;
    const go = () => { s.query = q.value.trim(); refresh(); };
    q.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(); });
    button(row, '搜索', go);
    if (s.prompts && !s.prompts.length) el('p', 'settings-note', search, '没有找到已审核提示词。');
    for (const p of s.prompts || []) {
      const card = el('div', 'ccn-card', search);
      el('strong', '', card, p.title);
      el('div', 'settings-note', card, nameOf(p.authorName || p.author, p.authorId || p.author_id));
      el('p', 'ccn-text', card, p.prompt);
      const acts = el('div', 'settings-actions', card);
      const liked = !!(p.liked || p.likedByMe);
      const react = (action) => act('prompts', async () => { await client().reactCommunityPrompt(p.id, action); await refresh(); }, '', '操作未完成');
      button(acts, (liked ? '已点赞' : '点赞') + ' · ' + (Number(p.likes) || 0), () => react('like')).setAttribute('data-ccn-like', text(p.id));
      button(acts, '收藏 · ' + (Number(p.saves) || 0), () => react('save')).setAttribute('data-ccn-save', text(p.id));
    }
    if (s.statuses.prompts) el('p', 'settings-note ccn-status', search, s.statuses.prompts);
    // Verification before a submission.
    if (!verified(a)) {
      const v = el('section', 'settings-section ccn-verify', page);
      el('h4', '', v, '投稿前验证账号');
      el('p', 'settings-note', v, '社区投稿需要验证邮箱或手机号。验证成功后才可以投稿；验证信息不会公开显示。');
      const fields = el('div', 'ccn-verify-fields', v);
      const channel = el('select', '', fields);
      channel.setAttribute('data-ccn-channel', '');
      for (const [val, label] of [['email', '邮箱'], ['phone', '手机号']]) { const o = el('option', '', channel, label); o.value = val; }
      channel.value = s.verify.channel;
      const target = el('input', '', fields);
      target.placeholder = '邮箱地址或手机号';
      target.setAttribute('data-ccn-target', '');
      target.value = s.verify.target || text(a.email);
      const code = el('input', '', fields);
      code.placeholder = '验证码';
      code.setAttribute('data-ccn-code', '');
      code.inputMode = 'numeric';
      code.maxLength = 12;
      code.value = s.verify.code;
      const keep = () => { s.verify = { channel: channel.value, target: target.value, code: code.value.replace(/\D/g, '').slice(0, 12) }; };
      for (const n of [channel, target, code]) n.addEventListener('input', keep);
      channel.addEventListener('change', keep);
      const acts = el('div', 'settings-actions', v);
      button(acts, '发送验证', () => { keep(); act('verify', () => client().requestVerification(s.verify.channel, s.verify.target.trim()),
        (r) => (r && r.delivery === 'development' ? '开发测试验证码：' + text(r.devCode) + '（未发送真实消息）' : '验证服务已受理，请查收验证码。'), '验证发送失败'); }).setAttribute('data-ccn-send', '');
      button(acts, '确认验证', () => { keep(); act('verify', async () => { await client().confirmVerification(s.verify.channel, s.verify.code); if (typeof client().me === 'function') await client().me(); await refresh(); }, '', '验证失败'); }).setAttribute('data-ccn-confirm', '');
      if (s.statuses.verify) el('p', 'settings-note ccn-status', v, s.statuses.verify);
    }
    // Submission.
    const sub = el('section', 'settings-section ccn-submit', page);
    el('h4', '', sub, '投稿提示词');
    const title = field(sub, 'input', '标题', 'title');
    const body = field(sub, 'textarea', '提示词', 'prompt');
    const send = button(sub, '提交人工审核', () => act('submit', () => client().submitCommunityPrompt(title.value.trim(), body.value.trim(), {}), '已提交人工审核，通常 1–3 个工作日内处理。', '投稿未提交'), 'primary');
    send.disabled = !verified(a);
    send.setAttribute('data-ccn-submit', '');
    el('p', 'settings-note', sub, '投稿通常在 1–3 个工作日内人工审核；审核记录会保留。');
    if (s.statuses.submit) el('p', 'settings-note ccn-status', sub, s.statuses.submit);
    // Support ticket.
    const t = el('section', 'settings-section ccn-ticket', page);
    el('h4', '', t, '客服工单');
    el('p', 'settings-note', t, '客服 Agent 只查询当前账号状态和登记工单，不操作积分、权限或其他账号。');
    const subject = field(t, 'input', '标题', 'subject');
    const detail = field(t, 'textarea', '遇到了什么问题', 'detail');
    button(t, '登记工单', () => act('ticket', () => client().submitSupportTicket(subject.value.trim(), detail.value.trim()), '工单已登记，客服会在工作时间处理。', '工单未登记')).setAttribute('data-ccn-ticket', '');
    if (s.statuses.ticket) el('p', 'settings-note ccn-status', t, s.statuses.ticket);
    button(page, '返回连接与账号', back);
  }

  function open(container) {
    if (!container) return null;
    const page = el('div', 'ccn-page', container);
    const view = { node: page, draw: () => draw(page) };
    views.add(view);
    const b = client();
    if (!offClient && b && typeof b.onChange === 'function') offClient = b.onChange(onClient);
    s.account = text(snap().account && snap().account.id);
    view.draw();
    refresh();
    return () => { views.delete(view); page.remove(); };
  }
  function close() { for (const v of Array.from(views)) v.node.remove(); views.clear(); }
  function configure(next) { services = Object.assign({}, services, next || {}); }

  root.K4CommunityCenter = { configure, open, close, refresh };
})(typeof window !== 'undefined' ? window : globalThis);
