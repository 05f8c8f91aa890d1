/* K4Community — the community card ("社区"): how many people are retouching now, the
 * leaderboard, popular shared prompts and presets, the privacy switches and the way into the
 * community web pages. K4CommunityPresence — for users who share their activity only, a short
 * "active" or "generating" state so the service can count people online; no content, no task
 * details. Text from the service is always set as element text. */
(function (root) {
  'use strict';

  const TABS = Object.freeze([
    { id: 'rank', label: '修图排行榜', desc: '按出图张数排。下面两个开关管「我」：算不算进在线人数、榜上显不显示名字', group: '热闹' },
    { id: 'hot', label: '热门分享', desc: '大家分享的提示词和预设，按点赞排。复制，或者一键加到我的预设', group: '分享' },
    { id: 'cloud', label: '云端预设', desc: '官方预设放在云端：登录时自动同步，后台下发给你的半小时内也会到。你改过的不覆盖，删掉的不再回来', group: '分享' },
    { id: 'web', label: '进社区网页', desc: '看全部、点赞、收藏、评选（投稿暂未开放）', group: '分享' },
  ]);
  const DROP_FIELDS = Object.freeze(['id', 'category', 'subCategory', 'refImages', '_isFactory', 'starred', 'order', 'importedAt', 'createdAt', 'updatedAt', 'sourceRelativePath', 'sourceHash', 'sourceCategory', 'sourceKind', 'legacyId', 'communityPostId', 'k3OriginalTitle', 'migrationState', 'needsReview']);
  const SECRET_KEY = /(?:^|[_-])(?:api[_-]?key|secret|token|password|passwd|authorization|cookie|session)(?:$|[_-])/i;
  const FRESH_MS = 30000;

  let services = {};
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const plainObject = (v) => isObject(v) && (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null || Object.getPrototypeOf(v).constructor?.name === 'Object');
  function client() { return services.backend !== undefined ? services.backend : root.K4Backend || null; }
  function snap() { const b = client(); return b && typeof b.state === 'function' ? b.state() || {} : {}; }

  // ── Shared presets ───────────────────────────────────────────────────────────────
  function scrub(value, depth) {
    if (depth > 16) return undefined;
    if (value === null || typeof value === 'boolean' || typeof value === 'string') return value;
    if (typeof value === 'number') return Number.isFinite(value) ? value : undefined;
    if (Array.isArray(value)) {
      const out = [];
      for (const v of value.slice(0, 5000)) { const c = scrub(v, depth + 1); if (c !== undefined) out.push(c); }
      return out;
    }
    if (!plainObject(value)) return undefined;
    const out = {};
    for (const k of Object.keys(value)) {
      if (k === '__proto__' || k === 'constructor' || k === 'prototype' || SECRET_KEY.test(k)) continue;
      const c = scrub(value[k], depth + 1);
      if (c !== undefined) out[k] = c;
    }
    return out;
  }

  function postOf(p) {
    const m = isObject(p && p.metadata) ? p.metadata : {};
    const kind = m.kind === 'preset' ? 'preset' : 'prompt';
    return {
      id: text(p && p.id), kind, title: text(p && p.title).trim() || '（没有标题）',
      text: kind === 'prompt' ? text(p && p.prompt) : '', category: text(m.category) || '其他',
      preset: kind === 'preset' && isObject(m.preset) ? m.preset : null,
      version: Math.max(1, Math.floor(Number(m.version)) || 1),
      author: text(p && p.display_name) || '匿名', likes: Number(p && p.likes) || 0,
    };
  }

  function presetItemOf(post) {
    const p = post || {};
    let item = null;
    if (p.kind === 'preset' && isObject(p.preset)) {
      const clean = scrub(p.preset, 0) || {};
      for (const f of DROP_FIELDS) delete clean[f];
      item = Object.assign(clean, { title: text(clean.title || p.title).slice(0, 60), kind: clean.kind || 'prompt' });
    } else if (text(p.text)) {
      item = { title: text(p.title).slice(0, 60), kind: 'prompt', content: text(p.text) };
    }
    if (!item) return null;
    // A fixed id: adding the same post twice is recognised and skipped.
    return Object.assign(item, { id: 'community_' + text(p.id), author: text(p.author), source: 'community', version: p.version || 1, communityPostId: text(p.id) });
  }

  // ── Card state ───────────────────────────────────────────────────────────────────
  const s = { summary: null, period: 'day', boards: {}, posts: null, loading: false, error: '', loadedAt: 0, status: '', statusKind: '', added: {}, epoch: 0, account: '', pageOpen: false, allPosts: false };
  const POSTS_SHOWN = 12;
  const views = new Set();
  let timer = null;

  function setStatus(t, kind) { s.status = text(t); s.statusKind = kind || ''; paint(); }

  async function refresh(force) {
    const st = snap();
    if (!st.signedIn) {
      // Signed out, every view shows only the sign-in prompt. The minute's refresh redraws them
      // only when there is something to clear or a view still shows a signed-in picture: redrawn
      // for the same picture, the main card's face had its style, layout and a frame of the
      // whole card (composited in software where there is no GPU) made again every minute.
      const clear = !s.summary && !s.posts && !s.error && !Object.keys(s.boards).length;
      Object.assign(s, { summary: null, boards: {}, posts: null, error: '' });
      if (!clear || Array.from(views).some((v) => v.drawnSigned !== false)) paint();
      return;
    }
    if (s.loading || (!force && s.loadedAt && Date.now() - s.loadedAt < FRESH_MS)) return;
    const b = client();
    const epoch = ++s.epoch;
    s.loading = true;
    paint();
    const period = s.period;
    const part = (p) => Promise.resolve().then(p).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
    try {
      const [summary, board, prompts] = await Promise.all([
        part(() => b.communitySummary()),
        part(() => b.leaderboard(period)),
        s.pageOpen ? part(() => b.communityPrompts('', 'approved')) : Promise.resolve(null),
      ]);
      if (epoch !== s.epoch) return;
      if (summary.ok) s.summary = isObject(summary.v) ? summary.v : {};
      if (board.ok) s.boards[period] = listOf(board.v, 'entries', 'leaderboard');
      if (prompts && prompts.ok) s.posts = listOf(prompts.v, 'prompts', 'items').map(postOf);
      const failed = [summary, board, prompts].find((x) => x && !x.ok);
      s.error = failed ? '社区数据没拉全：' + text(failed.e && failed.e.message ? failed.e.message : failed.e).slice(0, 80) : '';
      s.loadedAt = Date.now();
    } catch (e) {
      if (epoch === s.epoch) s.error = '社区数据没拉到：' + text(e && e.message);
    } finally {
      if (epoch === s.epoch) { s.loading = false; paint(); }
    }
  }
  function listOf(v, ...keys) {
    if (Array.isArray(v)) return v;
    for (const k of keys) if (isObject(v) && Array.isArray(v[k])) return v[k];
    return [];
  }

  function onAccount(st) {
    const id = text(st && st.account && st.account.id);
    if (id === s.account) { paint(); return; }
    s.account = id;
    s.epoch += 1;
    Object.assign(s, { summary: null, boards: {}, posts: null, loading: false, error: '', loadedAt: 0, added: {}, status: '', allPosts: false });
    paint();
    if (st && st.signedIn) refresh(true);
  }

  async function addPost(post) {
    const item = presetItemOf(post);
    if (!item) { setStatus('这条分享里没有能加的内容', 'warn'); return; }
    if (typeof services.importItems !== 'function') { setStatus('这个版本还不能直接加预设（缺导入接口）', 'warn'); return; }
    try {
      const r = (await services.importItems([item])) || {};
      if (Number(r.added) > 0) { s.added[post.id] = true; setStatus('已加到「我的预设」：' + item.title + '（在剪影预设卡上直接打字就能搜到）', 'ok'); }
      else if (Number(r.skipped) > 0) { s.added[post.id] = true; setStatus('「' + item.title + '」已经在你的预设里了，没有重复加', 'ok'); }
      else setStatus('没加进去：' + (text(r.message) || '预设库没接受这一条'), 'err');
    } catch (e) { setStatus('没加进去：' + text(e && e.message ? e.message : e).slice(0, 100), 'err'); }
  }

  async function copyPost(post) {
    const clip = root.navigator && root.navigator.clipboard;
    try {
      if (!clip || typeof clip.writeText !== 'function') throw new Error('no clipboard');
      await clip.writeText(text(post && post.text));
      setStatus('已复制提示词', 'ok');
    } catch (_) { setStatus('复制没成功：这台电脑不让软件写剪贴板', 'warn'); }
  }

  // The cloud presets on this machine and the last sync of this run (the cloud-preset module's).
  function cloudCount() {
    const P = root.PRESETS;
    try { return P && typeof P.cloudLibraryCount === 'function' ? Number(P.cloudLibraryCount()) || 0 : 0; } catch (_) { return 0; }
  }
  function cloudInfo() {
    const n = cloudCount();
    if (!snap().signedIn) return '登录后自动同步。';
    if (!sharing()) return '需要先打开「把我算进正在陪你修图」才能同步云端预设（本机已有 ' + n + ' 条照常能用，只是不再更新）。打开后会马上同步一次。';
    const C = root.K4CloudPresets;
    let last = null;
    try { last = C && typeof C.last === 'function' ? C.last() : null; } catch (_) { last = null; }
    if (!isObject(last)) return '本机有 ' + n + ' 条云端预设 · 这次打开还没同步过';
    const o = isObject(last.official) ? last.official : {};
    const l = isObject(last.library) ? last.library : {};
    const sum = (k) => (Number(o[k]) || 0) + (Number(l[k]) || 0);
    const parts = [];
    if (sum('added')) parts.push('新增 ' + sum('added'));
    if (sum('updated')) parts.push('更新 ' + sum('updated'));
    if (sum('claimed')) parts.push('认出 ' + sum('claimed') + ' 条你本来就有的');
    if (sum('keptYours')) parts.push(sum('keptYours') + ' 条你改过没覆盖');
    const minutes = Math.floor(Math.max(0, Date.now() - (Number(last.at) || 0)) / 60000);
    return '本机有 ' + n + ' 条云端预设 · 上次同步 ' + (minutes > 0 ? minutes + ' 分钟前' : '刚刚') + ' · ' + (parts.length ? parts.join(' · ') : '没有变化');
  }
  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:cloud-presets-synced', () => paint());

  async function setPrivacy(field, on) {
    const b = client();
    try {
      await b.communityPrivacy({ [field]: !!on });
      const texts = field === 'shareActivity'
        ? [on ? '已打开：你在用软件的时候会算进在线人数（只报「在用」，不发图片、提示词、项目名）；云端预设恢复同步' : '已关闭：不再算你；云端预设也不再同步（已经下载的照常能用，打开后恢复）']
        : [on ? '已打开：排行榜上显示你审核过的昵称' : '已关闭：排行榜上你是匿名'];
      setStatus(texts[0], 'ok');
      if (field === 'shareActivity' && on && root.K4CloudPresets && typeof root.K4CloudPresets.sync === 'function') { try { root.K4CloudPresets.sync(); } catch (_) {} }
      refresh(true);
    } catch (e) { setStatus('没改成：' + text(e && e.message).slice(0, 80), 'err'); }
  }

  // ── Views ────────────────────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function button(parent, label, fn, kind) { const b = el('button', 'k4-btn' + (kind ? ' k4-btn-' + kind : ''), parent, label); b.type = 'button'; if (fn) b.addEventListener('click', fn); return b; }
  function paint() { for (const v of Array.from(views)) { if (!v.node.isConnected) { views.delete(v); continue; } try { v.draw(); } catch (_) {} } }
  const sharing = () => { const a = snap().account || {}; return a.share_activity === true || a.share_activity === 1; };
  const login = () => { if (typeof services.login === 'function') services.login(); };
  // A leaderboard row in columns (place, name, count), so the counts stand under each other and
  // a long name is shortened with its whole self in the tip; the spaces keep the row's text as
  // it reads aloud and copies.
  function rankRow(parent, cls, r) {
    const mine = text(r.accountId) === text(snap().account && snap().account.id);
    const row = el('div', cls + (mine ? ' is-me' : ''), parent);
    el('span', 'k4-community-place', row, text(r.rank));
    row.append(' ');
    const name = el('span', 'k4-community-name', row, (text(r.displayName) || '匿名') + (mine ? '（我）' : ''));
    name.title = name.textContent;
    row.append(' ');
    el('span', 'k4-community-images', row, (Number(r.imageCount) || 0) + ' 张');
    return row;
  }
  // The status line in the colour of what it says.
  function statusLine(parent, words, kind) {
    const p = el('p', 'k4-community-status', parent, words);
    p.setAttribute('role', 'status');
    if (words && kind) p.dataset.kind = kind;
    return p;
  }

  function renderFace(node) {
    if (!node) return;
    node.classList.add('k4-community-face');
    const v = { node, draw() {
      node.textContent = '';
      const signed = !!snap().signedIn;
      v.drawnSigned = signed;
      if (!signed) { el('p', '', node, '登录后就能看到社区有多热闹'); button(node, '去登录', login, 'primary'); return; }
      // The count stands alone only once there is one: before, the line says what it waits for.
      const users = s.summary ? Number(s.summary.activeUsers) : NaN;
      if (Number.isFinite(users)) {
        const big = el('div', 'k4-community-count', node, String(users));
        big.title = '最近 ' + (Number(s.summary.activityWindowMinutes) || 5) + ' 分钟在用软件、而且自己愿意公开在线状态的人';
        el('p', '', node, '人正在陪你修图');
      } else el('p', '', node, s.loading ? '正在看有多少人在修图…' : '还没拉到在线人数');
      el('p', 'k4-community-sub', node, '今天谁修得最多');
      const top = (s.boards.day || []).slice(0, 3);
      if (!top.length) el('p', '', node, s.loading ? '正在看今天的排行…' : s.boards.day ? '今天还没人上榜 —— 修一张图就是第一' : '还没拉到今天的排行');
      for (const r of top) rankRow(node, 'k4-community-top', r);
      const row = el('div', 'k4-community-actions', node);
      button(row, '进社区', openWeb);
      button(row, '排行榜 · 热门分享', () => { if (typeof services.navigate === 'function') services.navigate('rank'); });
      statusLine(node, s.error || s.status, s.error ? 'err' : s.statusKind);
    } };
    views.add(v);
    v.draw();
    refresh(false);
  }

  async function openWeb() {
    if (typeof services.openWeb !== 'function') { setStatus('这个版本还不能从这里进社区', 'warn'); return; }
    setStatus('正在打开浏览器…');
    try { const r = (await services.openWeb()) || {}; setStatus(text(r.message), r.ok === false ? 'err' : 'ok'); } catch (e) { setStatus('没打开：' + text(e && e.message).slice(0, 80), 'err'); }
  }

  function renderPage(container) {
    if (!container) return null;
    s.pageOpen = true;
    const page = el('div', 'k4-community-page', container);
    const v = { node: page, draw() {
      page.textContent = '';
      const st = snap();
      v.drawnSigned = !!st.signedIn;
      const rank = el('section', '', page);
      rank.setAttribute('data-community-section', 'rank');
      rank.setAttribute('data-sec-anchor', 'rank');
      if (!st.signedIn) { el('p', '', rank, '登录后才能看排行榜和大家的分享。'); button(rank, '去登录', login, 'primary'); return; }
      const periods = el('div', 'k4-community-periods', rank);
      for (const [id, name] of [['day', '今天'], ['week', '本周'], ['month', '本月']]) {
        const b = button(periods, name, () => { s.period = id; if (!s.boards[id]) refresh(true); paint(); });
        b.setAttribute('aria-pressed', String(s.period === id));
      }
      const board = s.boards[s.period];
      if (!board) el('p', 'k4-community-empty', rank, s.loading ? '正在拉排行榜…' : '还没拉到排行榜');
      else if (!board.length) el('p', 'k4-community-empty', rank, '这段时间还没人上榜');
      else {
        const list = el('div', 'k4-community-board', rank);
        for (const r of board.slice(0, 10)) rankRow(list, 'k4-community-row', r);
      }
      if (s.summary) el('p', 'k4-community-online', rank, (Number(s.summary.activeUsers) || 0) + ' 人正在陪你修图');
      if (s.error) el('p', 'k4-community-error', rank, s.error);
      const a = st.account || {};
      const privacy = el('div', 'k4-community-privacy', rank);
      for (const [field, key, label] of [['shareActivity', 'share_activity', '把我算进「正在陪你修图」的人数'], ['showRankName', 'show_rank_name', '排行榜上显示我的名字（没审核过的昵称照样匿名）']]) {
        // The page's switch: the box underneath stays the control that takes the keyboard.
        const l = el('label', 'tgl k4-community-switch', privacy);
        el('span', 'tgl-label', l, label);
        const box = el('input', '', l);
        box.type = 'checkbox';
        box.checked = a[key] === true || a[key] === 1;
        box.setAttribute('data-community-privacy', field);
        el('span', 'tgl-track', l).setAttribute('aria-hidden', 'true');
        box.addEventListener('change', () => setPrivacy(field, box.checked).then(() => { if (s.statusKind === 'err') box.checked = !box.checked; }));
      }
      el('p', 'k4-community-note', rank, '「陪你修图」默认打开（只算人数，不带你是谁）；关掉它的话云端预设不再同步。排行榜显示名字默认关闭。都只影响你自己，改了马上生效。');
      const hot = el('section', '', page);
      hot.setAttribute('data-community-section', 'hot');
      hot.setAttribute('data-sec-anchor', 'hot');
      if (!s.posts) el('p', 'k4-community-empty', hot, s.loading ? '正在拉大家的分享…' : '还没拉到分享');
      else if (!s.posts.length) el('p', 'k4-community-empty', hot, '还没有人分享。去社区网页发第一条吧。');
      else {
        const sorted = s.posts.slice().sort((x, y) => y.likes - x.likes);
        for (const post of s.allPosts ? sorted : sorted.slice(0, POSTS_SHOWN)) {
          const row = el('div', 'k4-community-post', hot);
          const head = el('div', 'k4-community-post-head', row);
          el('span', 'k4-community-kind', head, post.kind === 'preset' ? '预设' : '提示词');
          el('strong', '', head, post.title);
          el('span', 'k4-community-meta', row, post.category + ' · ' + post.author + ' · ' + post.likes + ' 赞' + (post.version >= 2 ? ' · 第 ' + post.version + ' 版' : ''));
          if (post.text) el('p', 'k4-community-text', row, post.text.slice(0, 140) + (post.text.length > 140 ? '…' : ''));
          const acts = el('div', 'k4-community-post-actions', row);
          if (post.kind === 'prompt' && post.text) button(acts, '复制', () => copyPost(post)).setAttribute('data-community-copy', post.id);
          const add = button(acts, s.added[post.id] ? '已在我的预设里' : '加到我的预设', () => addPost(post));
          add.disabled = !!s.added[post.id];
        }
        if (sorted.length > POSTS_SHOWN) {
          button(hot, s.allPosts ? '收起' : '再看 ' + (sorted.length - POSTS_SHOWN) + ' 条', () => { s.allPosts = !s.allPosts; paint(); }).setAttribute('data-community-more', '');
        }
      }
      const cloud = el('section', '', page);
      cloud.setAttribute('data-community-section', 'cloud');
      cloud.setAttribute('data-sec-anchor', 'cloud');
      if (!sharing()) button(cloud, '去打开「陪你修图」', () => { if (typeof services.navigate === 'function') services.navigate('rank'); });
      // The cloud-preset module answers this button itself (and keeps it from running twice).
      else button(cloud, '立即同步', null, 'primary').setAttribute('data-cloud-presets-sync', '');
      el('p', 'k4-community-cloud-info', cloud, cloudInfo());
      const web = el('section', '', page);
      web.setAttribute('data-community-section', 'web');
      web.setAttribute('data-sec-anchor', 'web');
      button(web, '在浏览器里打开社区', openWeb, 'primary');
      el('p', 'k4-community-note', web, '社区网页只认从软件点进去（每次点会带一张 60 秒有效的进门条子）。关掉网页后要回软件再点一次。');
      statusLine(page, s.status, s.statusKind);
    } };
    views.add(v);
    v.draw();
    refresh(false);
    return { element: page, dispose() { views.delete(v); s.pageOpen = false; page.remove(); } };
  }

  function configure(next) {
    services = Object.assign({}, services, next || {});
    const b = client();
    if (b && typeof b.onChange === 'function' && !s.listening) {
      s.listening = true;
      s.account = text(snap().account && snap().account.id);
      b.onChange(onAccount);
    }
    if (!timer) timer = setInterval(() => { if (views.size && !(root.document && root.document.hidden)) refresh(true); }, 60000);
  }

  root.K4Community = { TABS, DROP_FIELDS, configure, renderFace, renderPage, refresh, presetItemOf, postOf };

  // ── Presence ─────────────────────────────────────────────────────────────────────
  const HEARTBEAT_MS = 60000;
  const INPUT_WINDOW_MS = 5 * 60000;
  const TICK_MS = 15000;
  const pr = { identity: '', optedIn: false, stopped: true, suspended: false, lastInput: 0, reportedInput: 0, lastAt: 0, lastState: '', lease: false, pending: false, epoch: 0, timer: null, hasPending: () => false, bound: false };
  const now = () => (typeof services.now === 'function' ? services.now() : Date.now());
  function identityOf(st) {
    if (!st || !st.signedIn) return '';
    return [text(st.baseUrl), text(st.account && st.account.id), text(st.deviceId), Number(st.sessionVersion) || 0].join('|');
  }
  const optedInOf = (st) => { const a = (st && st.account) || {}; return a.share_activity === true || a.share_activity === 1; };
  const hidden = () => !!(root.document && (root.document.hidden || root.document.visibilityState === 'hidden'));

  function onClient(st) {
    const id = identityOf(st);
    if (id !== pr.identity) {
      pr.identity = id;
      pr.epoch += 1;
      pr.lease = false;
      pr.suspended = false;
      pr.lastState = '';
      pr.lastAt = 0;
    }
    const was = pr.optedIn;
    pr.optedIn = !!id && optedInOf(st);
    if (!pr.optedIn) { pr.lease = false; pr.lastState = ''; }
    if (pr.optedIn && !was) { pr.lastInput = 0; pr.reportedInput = 0; }
    tick();
  }

  function leave(keepalive) {
    const b = client();
    if (!pr.lease || !snap().signedIn || !b) return Promise.resolve();
    pr.lease = false;
    pr.lastState = '';
    return Promise.resolve().then(() => b.communityPresence('leave', { keepalive: !!keepalive })).catch(() => {});
  }

  async function tick() {
    if (pr.stopped || pr.suspended || !pr.identity || !pr.optedIn || pr.pending) return;
    const generating = !!safeHasPending();
    if (hidden() && !generating) { await leave(false); return; }
    let state = generating ? 'generating' : '';
    if (!state && pr.lastInput && pr.lastInput > pr.reportedInput && now() - pr.lastInput < INPUT_WINDOW_MS) state = 'active';
    if (!state) return;
    if (state === pr.lastState && now() - pr.lastAt < HEARTBEAT_MS) return;
    const b = client();
    const epoch = pr.epoch;
    const inputAt = pr.lastInput;
    pr.pending = true;
    pr.lastAt = now();
    try {
      await b.communityPresence(state);
      if (epoch !== pr.epoch) return;
      pr.lease = true;
      pr.lastState = state;
      if (state === 'active') pr.reportedInput = inputAt;
    } catch (e) {
      if (epoch === pr.epoch && (text(e && e.code) === 'ACTIVITY_CONSENT_REQUIRED' || Number(e && e.status) === 401)) { pr.optedIn = false; pr.lease = false; pr.lastState = ''; }
    } finally { pr.pending = false; }
  }
  function safeHasPending() { try { return pr.hasPending(); } catch (_) { return false; } }

  function onInput(e) {
    if (!e.isTrusted || pr.stopped || hidden() || !pr.optedIn) return;
    pr.lastInput = now();
    tick();
  }

  function start() {
    if (!pr.stopped) return;
    pr.stopped = false;
    const b = client();
    if (!pr.bound) {
      pr.bound = true;
      if (b && typeof b.onChange === 'function') b.onChange(onClient);
      if (b && typeof b.onSessionEnding === 'function') b.onSessionEnding(() => { pr.suspended = true; return leave(true); });
      for (const t of ['pointerdown', 'keydown', 'wheel', 'input']) root.addEventListener(t, onInput, { capture: true, passive: true });
      if (root.document) root.document.addEventListener('visibilitychange', () => tick());
      root.addEventListener('pagehide', () => stop());
    }
    onClient(snap());
    pr.timer = setInterval(() => tick(), TICK_MS);
  }
  function stop() {
    pr.stopped = true;
    clearInterval(pr.timer);
    pr.timer = null;
    leave(true);
  }

  root.K4CommunityPresence = {
    configure(next) {
      const n = next || {};
      if (typeof n.hasPendingGeneration === 'function') pr.hasPending = n.hasPendingGeneration;
      if (n.backend !== undefined) services.backend = n.backend;
      if (typeof n.now === 'function') services.now = n.now;
      start();
    },
    tasksChanged: () => tick(),
    start, stop,
    _state: () => ({ lease: pr.lease, optedIn: pr.optedIn, lastState: pr.lastState }),
  };
})(typeof window !== 'undefined' ? window : globalThis);
