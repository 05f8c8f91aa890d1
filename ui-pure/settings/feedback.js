/* K4Feedback — the feedback card ("问题反馈"): a one-way box to the online service
 * ("/v1/feedback" through K4Backend) with up to four screenshots re-encoded locally and an
 * optional diagnostics text. It supplies content only (the card face and the big page's
 * sections); the card system opens and routes it. User text only ever goes in as element
 * text or field value.
 *
 * configure({navigate(section), report(error), login(), backend, diagnostics() → text,
 * prepareImage(file) → image record}) */
(function (root) {
  'use strict';

  const MAX_IMAGES = 4;
  const MAX_BYTES = 2 * 1024 * 1024;
  const TARGET_BYTES = 1900 * 1024;
  const MAX_SIDE = 2560;
  const MAX_SOURCE = 40 * 1024 * 1024;
  const BODY_MIN = 5;
  const BODY_MAX = 8000;
  const DRAFT_NAME = 'feedback.draft.v1';
  const TABS = Object.freeze([
    { id: 'write', label: '写下问题', desc: '越详细修得越快：在做什么、出了什么问题、能不能重复', group: '反馈' },
    { id: 'images', label: '截图', desc: '最多 4 张，每张 2MB 以内（太大会自动缩小）。Ctrl+V 粘贴、拖进来、或选文件', group: '反馈' },
    { id: 'diag', label: '诊断信息', desc: '版本、连接状态、最近的报错；没有密码 / Key / 图片。默认带上，可以不带', group: '反馈' },
    { id: 'send', label: '发送', desc: '发到柳青禾的后台「问题反馈」，他每天看', group: '发出去' },
  ]);
  const KINDS = [['bug', '遇到问题'], ['idea', '建议'], ['other', '其他']];

  let services = {};
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const s = { kind: 'bug', body: '', images: [], diag: true, context: null, sending: false, status: '', statusKind: '', last: null, clientId: '', draftKey: '' };
  const views = new Set();
  let draftTimer = null;
  let imageSeq = 0;

  function client() { return services.backend !== undefined ? services.backend : root.K4Backend || null; }
  function draftKey() {
    const n = root.LUMIVANDER_STORAGE;
    return n && typeof n.key === 'function' ? n.key(DRAFT_NAME) : 'lumivander.k4.feedback.draft.v1';
  }
  function setStatus(t, kind) { s.status = text(t); s.statusKind = kind || ''; paint(); }

  // ── Draft ────────────────────────────────────────────────────────────────────────
  function loadDraft() {
    s.draftKey = draftKey();
    let d = null;
    try { d = JSON.parse(root.localStorage.getItem(s.draftKey) || 'null'); } catch (_) { d = null; }
    s.body = isObject(d) ? text(d.body).slice(0, 8500) : '';
    s.kind = isObject(d) && KINDS.some(([k]) => k === d.kind) ? d.kind : 'bug';
    s.context = isObject(d) && isObject(d.context) ? cutContext(d.context) : null;
  }
  function cutContext(c) {
    const out = {};
    for (const k of ['errorCode', 'level', 'errorTitle', 'when', 'source']) if (c[k] !== undefined) out[k] = text(c[k]).slice(0, 200);
    if (c.errorDetail !== undefined) out.errorDetail = text(c.errorDetail).slice(0, 2000);
    return out;
  }
  function saveDraftSoon() {
    clearTimeout(draftTimer);
    const key = s.draftKey;
    draftTimer = setTimeout(() => {
      if (key !== s.draftKey) return;
      try {
        if (!s.body.trim()) root.localStorage.removeItem(key);
        else root.localStorage.setItem(key, JSON.stringify({ body: s.body, kind: s.kind, context: s.context }));
      } catch (_) {}
    }, 300);
  }
  // Images and the error context never move to another account.
  function checkAccount() {
    if (s.sending || draftKey() === s.draftKey) return;
    Object.assign(s, { images: [], context: null, clientId: '', last: null, status: '', statusKind: '' });
    loadDraft();
    paint();
  }

  function contentChanged() { s.clientId = ''; saveDraftSoon(); paint(); }
  function setBody(v) { s.body = text(v); contentChanged(); }
  function setKind(k) { if (KINDS.some(([id]) => id === k)) { s.kind = k; contentChanged(); } }

  // ── Images ───────────────────────────────────────────────────────────────────────
  function sizeText(bytes) {
    return bytes < 1048576 ? Math.max(1, Math.round(bytes / 1024)) + ' KB' : (bytes / 1048576).toFixed(1) + ' MB';
  }
  const dataUrlBytes = (u) => { const i = u.indexOf(','); return i < 0 ? 0 : Math.floor((u.length - i - 1) * 3 / 4) - (u.endsWith('==') ? 2 : u.endsWith('=') ? 1 : 0); };
  const readAsDataUrl = (blob) => new Promise((resolve, reject) => { const r = new root.FileReader(); r.onload = () => resolve(String(r.result)); r.onerror = () => reject(r.error); r.readAsDataURL(blob); });

  async function decode(file) {
    if (typeof root.createImageBitmap === 'function') {
      try { return await root.createImageBitmap(file); } catch (_) { return null; }
    }
    return null;
  }

  async function prepareImage(file) {
    if (typeof services.prepareImage === 'function') return services.prepareImage(file);
    const type = text(file && file.type);
    if (!/^image\//.test(type)) throw new Error('只能贴图片（PNG / JPG / WebP 截图都行）');
    if (file.size > MAX_SOURCE) throw new Error('这张图太大了（' + sizeText(file.size) + '），截一部分再贴');
    const bmp = await decode(file);
    if (!bmp) throw new Error('这个文件打不开，不像是图片');
    const w = bmp.width, h = bmp.height;
    if (!w || !h) throw new Error('这张图是空的');
    const name = text(file.name).slice(0, 60) || '截图';
    if ((type === 'image/png' || type === 'image/jpeg') && file.size <= TARGET_BYTES && Math.max(w, h) <= MAX_SIDE) {
      return { dataUrl: await readAsDataUrl(file), bytes: file.size, w, h, name };
    }
    let side = Math.min(MAX_SIDE, Math.max(w, h));
    for (let round = 0; round < 6; round++) {
      if (round > 0) side = Math.floor(side * 0.75);
      const scale = side / Math.max(w, h);
      const cw = Math.max(1, Math.round(w * scale)), ch = Math.max(1, Math.round(h * scale));
      const canvas = root.document.createElement('canvas');
      canvas.width = cw; canvas.height = ch;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, cw, ch);
      ctx.drawImage(bmp, 0, 0, cw, ch);
      const tries = round === 0 ? [['image/png'], ['image/jpeg', 0.9]] : [['image/jpeg', 0.85]];
      for (const [mime, q] of tries) {
        const url = canvas.toDataURL(mime, q);
        const bytes = dataUrlBytes(url);
        if (bytes <= TARGET_BYTES) return { dataUrl: url, bytes, w: cw, h: ch, name };
      }
    }
    throw new Error('这张图压不到 2MB 以内，截小一点再贴');
  }

  async function addFiles(files, how) {
    const list = Array.from(files || []).filter((f) => f && /^image\//.test(text(f.type)));
    if (!list.length) { if (how !== 'paste') setStatus('没找到图片。截图后直接 Ctrl+V，或者点「选图片」。', 'warn'); return 0; }
    const room = MAX_IMAGES - s.images.length;
    if (room <= 0) { setStatus('最多 ' + MAX_IMAGES + ' 张图。先点图上的 × 删掉一张。', 'warn'); return 0; }
    const problems = [];
    let added = 0;
    for (const f of list.slice(0, room)) {
      try {
        const img = await prepareImage(f);
        if (s.images.length >= MAX_IMAGES) break;
        s.images.push(Object.assign({ id: 'img-' + (++imageSeq) }, img));
        added += 1;
      } catch (e) { problems.push(e && e.message ? e.message : String(e)); }
    }
    if (list.length > room) problems.push('只收了前 ' + room + ' 张（最多 ' + MAX_IMAGES + ' 张）');
    s.clientId = '';
    setStatus('加了 ' + added + ' 张图' + (problems.length ? '；' + problems.join('；') : ''), problems.length ? 'warn' : 'ok');
    return added;
  }
  function removeImage(id) { s.images = s.images.filter((i) => i.id !== id); s.clientId = ''; paint(); }

  // ── Error context and diagnostics ────────────────────────────────────────────────
  function fromError(info) {
    const i = isObject(info) ? info : {};
    const code = /^[A-Za-z0-9_.:-]{1,64}$/.test(text(i.code || i.errorCode)) ? text(i.code || i.errorCode) : '';
    const level = /^l[1-3]$/i.test(text(i.level)) ? text(i.level).toUpperCase() : '';
    const title = text(i.title || i.errorTitle).slice(0, 200);
    const detail = [i.body, i.message, i.details, i.detail].map(text).filter(Boolean).join('\n').slice(0, 2000);
    const ctx = { errorCode: code, level, errorTitle: title, errorDetail: detail, when: new Date().toISOString(), source: 'error-card' };
    s.context = ctx;
    if (!s.body.trim()) s.body = '【报错】' + (title || code) + '\n我当时在做：\n\n出了什么问题：\n\n';
    s.clientId = '';
    saveDraftSoon();
    setStatus('已经带上这条报错。补几句你当时在做什么，再点发送。', 'ok');
    navigate('write');
    return Object.assign({}, ctx);
  }

  function diagnosticsText() {
    if (typeof services.diagnostics === 'function') { try { return text(services.diagnostics()); } catch (_) { return ''; } }
    const lines = [];
    const v = root.K4_VERSION || {};
    lines.push('软件 ' + [v.app, v.channel, v.date].map(text).filter(Boolean).join(' '));
    const b = client();
    const st = b && typeof b.state === 'function' ? b.state() || {} : {};
    lines.push('后台 ' + text(st.baseUrl));
    lines.push('登录 ' + (st.signedIn ? '是' : '否'));
    lines.push('系统 ' + text(root.navigator && root.navigator.userAgent));
    lines.push('时间 ' + new Date().toLocaleString('zh-CN', { hour12: false }));
    if (typeof root.K4DiagExtra === 'function') { try { for (const l of root.K4DiagExtra()) lines.push(text(l)); } catch (_) {} }
    return lines.join('\n');
  }

  function navigate(section) { if (typeof services.navigate === 'function') { try { services.navigate(section); } catch (e) { if (typeof services.report === 'function') services.report(e); } } }

  // ── Sending ──────────────────────────────────────────────────────────────────────
  function newClientId() {
    const bytes = new Uint8Array(12);
    if (root.crypto && typeof root.crypto.getRandomValues === 'function') root.crypto.getRandomValues(bytes);
    else for (let i = 0; i < 12; i++) bytes[i] = Math.floor(Math.random() * 256);
    return 'fb-' + Array.from(bytes, (x) => x.toString(16).padStart(2, '0')).join('');
  }

  async function submit() {
    checkAccount();
    if (s.sending) return { ok: false, reason: 'busy', message: '正在发送…' };
    const body = s.body.trim();
    const refuse = (reason, message, kind) => { setStatus(message, kind || 'warn'); return { ok: false, reason, message }; };
    if (body.length < BODY_MIN) { navigate('write'); return refuse('short', '再多写几句：遇到了什么、你当时在做什么、希望怎样。'); }
    if (body.length > BODY_MAX) return refuse('long', '文字太长了（最多 ' + BODY_MAX + ' 字），可以分两条发。');
    const b = client();
    if (!b || typeof b.submitFeedback !== 'function') return refuse('unavailable', '这一份软件不能发反馈（后台模块没加载）。', 'err');
    const st = typeof b.state === 'function' ? b.state() || {} : {};
    if (!st.signedIn) {
      if (typeof services.login === 'function') { try { services.login(); } catch (_) {} }
      return refuse('login', '要先登录才能发反馈（防止有人乱刷）。登录后草稿还在，直接点发送。');
    }
    // The same content sent again after a lost reply keeps its id: the service records it once.
    if (!s.clientId) s.clientId = newClientId();
    s.sending = true;
    const key = s.draftKey;
    setStatus('正在发送' + (s.images.length ? '（带 ' + s.images.length + ' 张图，网慢的话要等一会儿）' : '') + '…');
    try {
      const v = root.K4_VERSION || {};
      const reply = await b.submitFeedback({
        clientId: s.clientId, category: s.kind, body, images: s.images.map((i) => i.dataUrl),
        appVersion: text(v.app).slice(0, 32), diagnostics: s.diag ? diagnosticsText() : '', context: s.context || undefined,
      });
      const id = text(reply && (reply.id || (reply.feedback && reply.feedback.id)));
      const d = new Date();
      s.last = { id, when: d.getHours() + ':' + String(d.getMinutes()).padStart(2, '0') };
      Object.assign(s, { body: '', images: [], context: null, clientId: '' });
      try { root.localStorage.removeItem(key); } catch (_) {}
      s.sending = false;
      setStatus('发出去了，谢谢！柳青禾在后台能看到这条（编号 ' + id.slice(0, 8) + '）。', 'ok');
      return { ok: true, id };
    } catch (e) {
      s.sending = false;
      const code = text(e && e.code);
      const status = Number(e && e.status) || 0;
      let message;
      if (code === 'AUTH_REQUIRED' || code === 'AUTH_INVALID') message = '登录过期了，重新登录后再点发送（草稿还在）。';
      else if (code === 'FEEDBACK_RATE_LIMITED') message = '发得太频繁了，过一会儿再发（已经发出去的都收到了）。';
      else if (code.startsWith('FEEDBACK_')) message = text(e && e.message);
      else if (code === 'NOT_FOUND' || status === 404) message = '后台还没开通反馈功能（要等服务器更新），草稿先留着。';
      else message = '没发出去：' + (text(e && e.message) || '网络不通') + '。草稿还在，网好了再点发送。';
      // A refused text or image is corrected and sent as a new item.
      if (/^FEEDBACK_(TOO|IMAGE)/.test(code)) s.clientId = '';
      setStatus(message, 'err');
      return { ok: false, reason: code || 'network', message };
    }
  }

  function clearAll() { Object.assign(s, { body: '', images: [], context: null, clientId: '' }); saveDraftSoon(); setStatus('', ''); }

  // ── Views ────────────────────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function paint() { for (const v of Array.from(views)) { if (!v.node.isConnected) { views.delete(v); continue; } try { v.draw(); } catch (_) {} } }

  function metaLine() {
    const parts = [];
    if (s.context && s.context.errorCode) parts.push('带着报错 ' + s.context.errorCode);
    if (s.images.length) parts.push(s.images.length + ' 张图');
    parts.push(s.diag ? '带诊断信息' : '不带诊断信息');
    if (s.last) parts.push('上次发送 ' + s.last.when);
    return parts.join(' · ');
  }

  function renderFace(node) {
    if (!node) return;
    if (!s.draftKey) loadDraft();
    const v = { node, draw() {
      node.textContent = '';
      el('p', 'k4-fb-lead', node, '遇到问题、有想法？写下来直接发到后台，修得更快。');
      const t = s.body.trim();
      el('p', 'k4-fb-draft', node, t ? t.slice(0, 120) + (t.length > 120 ? '…' : '') : '还没写。右滑这张卡，或点下面的按钮开始写。');
      el('p', 'k4-fb-meta', node, metaLine());
      const row = el('div', 'k4-fb-actions', node);
      const write = el('button', 'k4-btn', row, '写反馈 · 贴截图');
      write.type = 'button';
      write.addEventListener('click', () => navigate('write'));
      const send = el('button', 'k4-btn k4-btn-primary', row, s.sending ? '正在发…' : '发送');
      send.type = 'button';
      send.setAttribute('data-fb-send', '');
      send.disabled = s.sending || t.length < BODY_MIN;
      send.title = s.sending ? '正在发送…' : t.length < BODY_MIN ? '先写几句（至少 ' + BODY_MIN + ' 个字）' : '';
      send.addEventListener('click', () => submit());
      el('p', 'k4-fb-status k4-fb-' + (s.statusKind || 'none'), node, s.status).setAttribute('role', 'status');
    } };
    views.add(v);
    v.draw();
  }

  function renderPage(container) {
    if (!container) return () => {};
    if (!s.draftKey) loadDraft();
    checkAccount();
    const page = el('div', 'k4-fb-page', container);
    page.setAttribute('data-feedback-zone', '');
    const kinds = el('div', 'k4-fb-kinds', el('section', 'k4-fb-write', page));
    const write = kinds.parentNode;
    write.setAttribute('data-fb-section', 'write');
    write.setAttribute('data-sec-anchor', 'write');
    const ctxBox = el('div', 'k4-fb-context', write);
    const area = el('textarea', 'k4-fb-text', write);
    area.setAttribute('data-fb-text', '');
    area.rows = 10;
    area.maxLength = 8500;
    area.placeholder = ['越详细修得越快。可以照着下面几条写：', '1. 你在做什么', '2. 出了什么问题（报错原文可以直接粘贴）', '3. 每次都这样还是偶尔', '4. 你希望它怎样', '', '截图直接 Ctrl+V 粘贴到这一页。'].join('\n');
    const count = el('div', 'k4-fb-count', write);
    area.addEventListener('input', () => { setBody(area.value); });
    const imgs = el('section', 'k4-fb-images', page);
    imgs.setAttribute('data-fb-section', 'images');
    imgs.setAttribute('data-sec-anchor', 'images');
    const drop = el('div', 'k4-fb-drop', imgs, '截图后在这一页任意位置按 Ctrl+V 粘贴');
    const pick = el('input', '', imgs);
    pick.type = 'file';
    pick.multiple = true;
    pick.accept = 'image/png,image/jpeg,image/webp,image/gif,image/bmp';
    pick.hidden = true;
    const pickBtn = el('button', 'k4-btn', imgs, '选图片…');
    pickBtn.type = 'button';
    pickBtn.addEventListener('click', () => pick.click());
    pick.addEventListener('change', () => { addFiles(pick.files, 'pick'); pick.value = ''; });
    const thumbs = el('div', 'k4-fb-thumbs', imgs);
    const onDrop = (e) => { e.preventDefault(); addFiles(e.dataTransfer && e.dataTransfer.files, 'drop'); };
    const onOver = (e) => e.preventDefault();
    drop.addEventListener('dragover', onOver);
    drop.addEventListener('drop', onDrop);
    const onPaste = (e) => {
      const files = Array.from((e.clipboardData && e.clipboardData.files) || []);
      if (files.some((f) => /^image\//.test(f.type))) { e.preventDefault(); addFiles(files, 'paste'); }
    };
    root.document.addEventListener('paste', onPaste);
    const diag = el('section', 'k4-fb-diag', page);
    diag.setAttribute('data-fb-section', 'diag');
    diag.setAttribute('data-sec-anchor', 'diag');
    const label = el('label', '', diag);
    const box = el('input', '', label);
    box.type = 'checkbox';
    el('span', '', label, '附带诊断信息（推荐：能一眼看出你的版本和最近的报错）');
    box.addEventListener('change', () => { s.diag = box.checked; paint(); });
    const fold = el('details', '', diag);
    el('summary', '', fold, '看看会带什么');
    const pre = el('pre', '', fold);
    fold.addEventListener('toggle', () => { if (fold.open) pre.textContent = diagnosticsText(); });
    const send = el('section', 'k4-fb-send', page);
    send.setAttribute('data-fb-section', 'send');
    send.setAttribute('data-sec-anchor', 'send');
    const sendBtn = el('button', 'k4-btn k4-btn-primary', send, '发送');
    sendBtn.type = 'button';
    sendBtn.addEventListener('click', () => submit());
    const clearBtn = el('button', 'k4-btn', send, '清空重写');
    clearBtn.type = 'button';
    clearBtn.addEventListener('click', clearAll);
    const status = el('p', 'k4-fb-status', send);
    status.setAttribute('role', 'status');
    const last = el('p', 'k4-fb-last', send);
    el('p', 'k4-fb-note', send, '这是单向反馈：发出去后柳青禾在后台能看到，修好会在更新说明里写。要人工回复、查积分，请用「设置 → 客服记录」。');

    const v = { node: page, draw() {
      kinds.textContent = '';
      for (const [id, name] of KINDS) {
        const b = el('button', 'k4-btn' + (s.kind === id ? ' is-active' : ''), kinds, name);
        b.type = 'button';
        b.setAttribute('aria-pressed', String(s.kind === id));
        b.addEventListener('click', () => setKind(id));
      }
      ctxBox.textContent = '';
      if (s.context) {
        el('span', '', ctxBox, '会带上这条报错：' + [s.context.level, s.context.errorCode, s.context.errorTitle].filter(Boolean).join(' · '));
        const drop2 = el('button', 'k4-btn', ctxBox, '不带这条报错');
        drop2.type = 'button';
        drop2.addEventListener('click', () => { s.context = null; contentChanged(); });
      }
      if (area.value !== s.body) area.value = s.body;
      const n = s.body.trim().length;
      count.textContent = s.body.length + ' / ' + BODY_MAX + ' 字' + (n < BODY_MIN ? ' · 再多写几句' : '');
      thumbs.textContent = '';
      for (const img of s.images) {
        const t = el('figure', 'k4-fb-thumb', thumbs);
        const im = el('img', '', t);
        im.src = img.dataUrl;
        im.alt = img.name;
        el('figcaption', '', t, img.w + '×' + img.h + ' · ' + sizeText(img.bytes));
        const x = el('button', 'k4-fb-remove', t, '×');
        x.type = 'button';
        x.title = '删掉这张';
        x.addEventListener('click', () => removeImage(img.id));
      }
      box.checked = s.diag;
      sendBtn.disabled = s.sending;
      sendBtn.textContent = s.sending ? '正在发…' : '发送';
      status.textContent = s.status;
      status.className = 'k4-fb-status k4-fb-' + (s.statusKind || 'none');
      last.textContent = s.last ? '上次发送：' + s.last.when + '（编号 ' + s.last.id.slice(0, 8) + '）' : '';
    } };
    views.add(v);
    v.draw();
    return () => {
      views.delete(v);
      root.document.removeEventListener('paste', onPaste);
      page.remove();
    };
  }

  function configure(next) { services = Object.assign({}, services, next || {}); }
  function state() { return JSON.parse(JSON.stringify(Object.assign({}, s, { images: s.images.map((i) => ({ id: i.id, name: i.name, bytes: i.bytes, w: i.w, h: i.h })) }))); }

  if (typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => checkAccount());

  root.K4Feedback = { TABS, MAX_IMAGES, MAX_BYTES, BODY_MIN, BODY_MAX, configure, renderFace, renderPage, submit, fromError, addFiles, diagnosticsText, state, setBody, prepareImage, sizeText };
})(typeof window !== 'undefined' ? window : globalThis);
