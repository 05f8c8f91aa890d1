/* K4OnboardingRenderer — draws the onboarding guide inside the setup window and sends every
 * click back to the main window. It owns no state of the guide: it draws the view model the
 * main page pushes and keeps only what the user is typing (drafts), the scroll position per
 * step and the quit question. It never opens a web address itself: a purchase button names
 * the item and the main window looks the address up. */
(function (root) {
  'use strict';

  const WARN_WORDS = ['没成功', '没通过', '不对', '失败', '不能', '没读到', '没取到', '没能', '还没'];
  const COLOR_DEFAULT = '#4f8cff';
  const NODE_HINT = '用自己的 ComfyUI 跑软件里的工作流，要先装 K4 映射节点：下载后把 k4_mapping 整个文件夹放进 ComfyUI 的 custom_nodes 文件夹，重启 ComfyUI，再回来点「连接并检查」。要 2026 年 10 月以后的 ComfyUI。';
  const KEY_PLACEHOLDER = { aji: 'sk-… 阿吉后台给你的 Key', momo: 'sk-… 墨墨后台给你的 Key', grs: '你自己在 GRS 开的 Key', other: 'sk-… 中转站给你的 Key' };

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const obj = (v) => (isObject(v) ? v : {});
  const list = (v) => (Array.isArray(v) ? v : []);
  const Core = () => root.K4OnboardingCore;

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const isWarning = (t) => text(t).startsWith('✗') || WARN_WORDS.some((w) => text(t).includes(w));

  function create(panel, options) {
    const opts = Object.assign({ send: null }, options || {});
    const doc = panel.ownerDocument;
    const win = doc.defaultView || root;
    panel.classList.add('k4-onboarding');
    if (doc.body) doc.body.classList.add('onboarding-window');
    const state = {
      data: null, sending: false, refocus: null, confirmQuit: false, lastStep: '', scroll: {}, dragging: false, live: {},
      drafts: { email: '', password: '', captcha: '', remember: true, code: '', comfyUrl: null, otherUrl: null, slot: null, keys: { aji: '', momo: '', grs: '', other: '' } },
      captcha: { svg: '', url: '' },
    };

    const guide = () => obj(state.data && state.data.guide);
    const busy = () => !!(state.data && state.data.busy) || state.sending;

    // ── sending ─────────────────────────────────────────────────────────────────────────
    function send(action, value) {
      const d = state.data;
      if (!d || typeof opts.send !== 'function') return;
      const free = action === 'close' || action === 'quit' || (action === 'onboard' && obj(value).op === 'resume');
      if (busy() && !free) return;
      state.sending = true;
      // A held control loses the keyboard focus: the repaint after the answer gives it back.
      if (doc.activeElement && panel.contains(doc.activeElement)) state.refocus = doc.activeElement;
      panel.setAttribute('aria-busy', 'true');
      // Every control that sends is held until the answer, not only the buttons: a choice, a
      // tick or a slider moved meanwhile would show a change that never went out.
      for (const b of panel.querySelectorAll('button:not([data-free]), select, input[type="checkbox"]:not([data-draft]), input[data-habit], input[data-shortcut]')) b.disabled = true;
      const payload = { session: d.session, action };
      if (value !== undefined) payload.value = value;
      // Whatever the answer, the latest view model is drawn afterwards: one that arrived while
      // sending would otherwise stay drawn as busy.
      Promise.resolve().then(() => opts.send(payload)).catch(() => {}).then(() => {
        state.sending = false;
        if (state.data) paint(state.data);
      });
    }
    const onboard = (op, fields) => send('onboard', Object.assign({ op }, fields || {}));

    // ── small builders ──────────────────────────────────────────────────────────────────
    function button(parent, label, onClick, { className, disabled, free, key } = {}) {
      const b = el('button', 'k4-setup-btn ob-btn' + (className ? ' ' + className : ''), parent, label);
      b.type = 'button';
      if (key) b.dataset.k = key;
      if (free) b.dataset.free = '1';
      b.disabled = !!disabled || (!free && busy());
      b.addEventListener('click', () => { if (!b.disabled) onClick(); });
      return b;
    }
    function notice(parent, area) {
      const t = text(obj(guide().notices)[area]);
      if (!t) return null;
      const p = el('p', 'ob-notice' + (isWarning(t) ? ' is-warn' : ''), parent, t);
      p.dataset.notice = area;
      p.setAttribute('role', isWarning(t) ? 'alert' : 'status');
      return p;
    }
    const tag = (parent, on, label) => el('span', 'ob-tag' + (on ? ' is-on' : ''), parent, (on ? '✓ ' : '· ') + label);
    const pointsText = (p) => '通用积分 ' + p.common + ' · Banana 积分 ' + p.banana;
    function field(parent, label, draft, { type = 'text', max, placeholder, value, onEnter } = {}) {
      const wrap = el('label', 'k4-setup-field ob-field', parent);
      el('span', 'k4-setup-field-label', wrap, label);
      const input = el('input', '', wrap);
      input.type = type;
      if (max) input.maxLength = max;
      if (placeholder) input.placeholder = placeholder;
      input.dataset.draft = draft;
      input.autocomplete = type === 'password' ? 'new-password' : 'off';
      input.spellcheck = false;
      input.value = value !== undefined ? value : text(draftOf(draft));
      if (onEnter) input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); onEnter(); } });
      return input;
    }
    function draftOf(name) {
      if (name.startsWith('key:')) return state.drafts.keys[name.slice(4)];
      return state.drafts[name];
    }
    function setDraft(name, value) {
      if (name.startsWith('key:')) state.drafts.keys[name.slice(4)] = value;
      else state.drafts[name] = value;
    }
    function section(parent, title, className) {
      const s = el('section', 'ob-section' + (className ? ' ' + className : ''), parent);
      if (title) el('h3', 'ob-section-title', s, title);
      return s;
    }
    function head(parent, title, lead) {
      el('h2', 'ob-step-title', parent, title);
      if (lead) el('p', 'ob-lead', parent, lead);
    }

    // ── shared boxes ────────────────────────────────────────────────────────────────────
    function gpuLine(parent) {
      const gpu = obj(guide().comfy).gpu;
      if (gpu === null || gpu === undefined) return el('p', 'ob-line', parent, '正在读这台电脑的显卡…');
      if (!list(gpu).length) return el('p', 'ob-line', parent, '没读到独立显卡（核显 / 读不到）。ComfyUI 跑不跑得动以你自己那边为准。');
      return el('p', 'ob-line', parent, '这台电脑的显卡：' + list(gpu).map((g) => text(g.name) + ' · ' + text(g.vramGB) + 'G 显存').join('；'));
    }

    function slotPicker(parent) {
      const C = Core();
      const g = guide();
      const slots = obj(g.slots);
      const slot = C.SLOTS.includes(state.drafts.slot) ? state.drafts.slot : (C.SLOTS.includes(g.currentSlot) ? g.currentSlot : 'aji');
      const box = el('div', 'ob-box ob-slots', parent);
      const tabs = el('div', 'ob-tabs', box);
      tabs.setAttribute('role', 'tablist');
      for (const s of C.SLOTS) {
        const st = obj(slots[s]);
        const b = button(tabs, C.SLOT_NAMES[s] + (st.checked ? ' ✓' : st.hasKey ? ' ·' : ''), () => { state.drafts.slot = s; paint(state.data); },
          { className: 'ob-tab' + (s === slot ? ' is-current' : ''), key: 'slot:' + s, free: true });
        b.setAttribute('role', 'tab');
        b.setAttribute('aria-selected', s === slot ? 'true' : 'false');
      }
      const st = obj(slots[slot]);
      if (slot === 'other') {
        field(box, '地址（中转站给你的，一般到 /v1 为止）', 'otherUrl', { max: 500, placeholder: 'https://api.example.com/v1',
          value: state.drafts.otherUrl === null ? text(st.url) : state.drafts.otherUrl });
      }
      const label = C.SLOT_NAMES[slot] + ' 的 Key' + (st.hasKey && st.keyMasked ? '（已填：' + st.keyMasked + '，不改就留空）' : '');
      field(box, label, 'key:' + slot, { type: 'password', max: 512, placeholder: KEY_PLACEHOLDER[slot] });
      if (slot === 'grs') el('p', 'ob-hint', box, '地址不用填，默认走国内直连。用平台额度（不用自己的 Key）请回第一步选「充平台积分」。');
      if (slot === 'aji' || slot === 'momo') el('p', 'ob-hint', box, '地址不用填：软件会自动测哪条线路又快又有余额。');
      const row = el('div', 'k4-setup-row', box);
      button(row, '保存并检查连接', () => {
        const fields = { slot, key: state.drafts.keys[slot] };
        if (slot === 'other') fields.url = state.drafts.otherUrl === null ? text(st.url) : state.drafts.otherUrl;
        onboard('provider', fields);
      }, { className: 'k4-setup-primary', key: 'provider' });
      if (st.message) {
        const p = el('p', 'ob-line ob-slot-status' + (st.ok === false ? ' is-warn' : ''), box, (st.ok ? '✓ ' : '✗ ') + st.message);
        p.dataset.slotStatus = slot;
      }
      return box;
    }

    function pointsBox(parent, kind) {
      const g = guide();
      const a = obj(g.account);
      const box = el('div', 'ob-box ob-points', parent);
      box.dataset.points = kind;
      if (!a.signedIn) {
        el('p', 'ob-line', box, '还没登录');
        el('p', 'ob-hint', box, '平台积分要先登录：回上一步「账号」。');
        return box;
      }
      el('p', 'ob-line ob-points-now' + (a.pointsError ? ' is-warn' : ''), box, a.points ? pointsText(a.points) : a.pointsError || '正在读积分…');
      const row = el('div', 'k4-setup-row', box);
      button(row, '刷新积分', () => onboard('points'), { key: 'points:' + kind });
      field(box, '有卡密就填在这里兑换', 'code', { max: 256, placeholder: '输入还没用过的卡密', onEnter: () => onboard('redeem', { code: state.drafts.code }) });
      const act = el('div', 'k4-setup-row', box);
      button(act, '兑换', () => onboard('redeem', { code: state.drafts.code }), { className: 'k4-setup-primary', key: 'redeem:' + kind });
      const card = list(obj(g.purchase).cards).find((c) => c && c.id === kind);
      if (card) {
        if (text(card.url)) button(act, '去买 ' + text(card.label), () => onboard('open', { kind: 'card', id: kind }), { key: 'buy-card:' + kind });
        else el('span', 'ob-hint', act, text(card.label) + '：购买链接还没上架');
      }
      return box;
    }

    function comfyBox(parent) {
      const g = guide();
      const c = obj(g.comfy);
      const box = el('div', 'ob-box ob-comfy', parent);
      el('h4', 'ob-box-title', box, '自己电脑上的 ComfyUI');
      gpuLine(box);
      field(box, 'ComfyUI 地址（本机默认 http://127.0.0.1:8188）', 'comfyUrl', { max: 300, value: state.drafts.comfyUrl === null ? text(c.url) : state.drafts.comfyUrl });
      const row = el('div', 'k4-setup-row', box);
      button(row, '连接并检查', () => onboard('comfy-test', { url: state.drafts.comfyUrl === null ? text(c.url) : state.drafts.comfyUrl }), { className: 'k4-setup-primary', key: 'comfy-test' });
      if (c.message) el('p', 'ob-line ob-comfy-status' + (c.ok ? '' : ' is-warn'), box, text(c.message));
      if (!c.ok || c.nodeInstalled !== true) {
        const node = obj(obj(g.purchase).comfyNode);
        const need = el('div', 'ob-box ob-node', box);
        el('h4', 'ob-box-title', need, '要装 K4 映射节点');
        el('p', 'ob-hint', need, text(node.note) || NODE_HINT);
        if (text(node.url)) button(need, '下载 K4 映射节点', () => onboard('open', { kind: 'node' }), { key: 'open-node' });
        else el('p', 'ob-hint', need, '下载链接还没上架（后台还没填）');
      }
      notice(box, 'comfy');
      return box;
    }

    function readyBox(parent) {
      const g = guide();
      const r = obj(g.ready);
      const C = Core();
      const box = el('div', 'ob-box ob-ready' + (r.ok ? ' is-ok' : ' is-warn'), parent);
      el('h4', 'ob-box-title', box, r.ok ? '已经能出图了' : '还不能出图');
      const tags = el('div', 'ob-tags', box);
      if (r.platform) tag(tags, true, '平台积分可用（' + pointsText({ common: r.common, banana: r.banana }) + '）');
      if (r.unverified) tag(tags, true, '已登录（积分暂时读不到，多半是网络问题，先放你进软件）');
      for (const s of list(r.own)) tag(tags, true, C.SLOT_NAMES[s] + ' 检查通过');
      if (!r.ok && r.missing) el('p', 'ob-line is-warn', box, text(r.missing));
      return box;
    }

    // ── steps ───────────────────────────────────────────────────────────────────────────
    function viewWelcome(c) {
      const g = guide();
      if (g.returning) head(c, '软件更新了，花几分钟把新设置过一遍', '你原来的设置、Key、预设都还在。这一遍会把「怎么出图」「去哪买」「使用习惯」重新理一下，走完就能直接用。');
      else head(c, '欢迎用晴岚画匣', '接下来几步帮你把软件配到「打开就能出图」：');
      const ul = el('ul', 'ob-list', c);
      for (const t of ['问你打算怎么出图（Banana / Midjourney / ComfyUI）', '按你的回答，登录账号、填好 Key 或兑换积分', '告诉你缺的东西去哪买', '连上 Photoshop', '挑几个顺手的使用习惯，再看一遍新手教程']) el('li', '', ul, t);
      el('p', 'ob-hint', c, '整个过程大概 3～5 分钟。中途关掉软件也没关系，下次打开从这一步接着来。');
    }

    function viewTerms(c) {
      const consent = obj(state.data.consent);
      head(c, text(consent.title) || '使用说明与条款');
      const box = el('div', 'ob-terms', c);
      for (const para of text(consent.body).split('\n\n')) el('p', 'ob-terms-body', box, para);
      if (consent.detail) el('p', 'ob-terms-detail', box, text(consent.detail));
      if (guide().consent) el('p', 'ob-line is-ok', c, '✓ 已经同意过这一版条款。');
      notice(c, 'terms');
    }

    function viewSurvey(c) {
      const C = Core();
      const g = guide();
      const a = obj(g.answers);
      head(c, '你打算怎么出图？', '按你的回答，后面只带你配需要的东西。随时能回来改。');
      for (const q of C.SURVEY) {
        const s = section(c, q.question, 'ob-question');
        s.dataset.question = q.id;
        el('p', 'ob-hint', s, q.hint);
        const chips = el('div', 'ob-chips', s);
        for (const [value, label] of q.options) {
          const b = button(chips, label, () => onboard('answer', { id: q.id, value }), { className: 'ob-chip' + (a[q.id] === value ? ' is-current' : ''), key: 'answer:' + q.id + ':' + value });
          b.setAttribute('aria-pressed', a[q.id] === value ? 'true' : 'false');
        }
        if (q.id === 'comfy_local' && a.comfy_local === 'yes') gpuLine(s);
      }
      notice(c, 'survey');
    }

    function captchaImage(svg) {
      if (state.captcha.svg === svg && state.captcha.url) return state.captcha.url;
      if (state.captcha.url) { try { win.URL.revokeObjectURL(state.captcha.url); } catch (_) {} }
      let url = '';
      // The picture is the service's text: shown as an image, never put into the page as markup.
      try { url = win.URL.createObjectURL(new win.Blob([svg], { type: 'image/svg+xml' })); } catch (_) { url = ''; }
      state.captcha = { svg, url };
      return url;
    }

    function viewAccount(c) {
      const g = guide();
      const a = obj(g.account);
      head(c, '账号', g.needsLogin ? '你选了用平台积分，这一步要登录（没有账号就注册一个，只要邮箱）。' : '只用自己的 Key 可以不登录，直接点「下一步」。登录以后能用平台积分、云端预设和免费的开源模型。');
      if (a.signedIn) {
        const s = section(c, null, 'ob-signed-in');
        el('p', 'ob-line is-ok', s, '已登录：' + text(a.email));
        el('p', 'ob-line' + (a.pointsError ? ' is-warn' : ''), s, a.points ? pointsText(a.points) : a.pointsError || '正在读积分…');
        button(el('div', 'k4-setup-row', s), '退出登录', () => onboard('logout'), { key: 'logout' });
        if (Number(a.cloudKeys) > 0) {
          const k = el('div', 'ob-box', s);
          el('p', 'ob-line', k, '你在云端存过 ' + a.cloudKeys + ' 个 Key');
          el('p', 'ob-hint', k, '换了电脑？点一下取回来（会替换这台电脑上同名的 Key），就不用重新填了。');
          button(k, '取回云端的 Key', () => onboard('restore-keys'), { key: 'restore-keys' });
        }
      } else {
        const s = section(c, null, 'ob-login');
        const login = () => onboard('login', { email: state.drafts.email, password: state.drafts.password, captcha: state.drafts.captcha, remember: state.drafts.remember });
        field(s, '邮箱', 'email', { type: 'email', max: 200 });
        field(s, '密码', 'password', { type: 'password', max: 200, placeholder: '注册的话至少 8 位', onEnter: login });
        const capRow = el('div', 'ob-captcha-row', s);
        field(capRow, '验证码', 'captcha', { max: 12, onEnter: login });
        const pic = button(capRow, a.captchaSvg ? '' : '点这里取验证码', () => onboard('captcha'), { className: 'ob-captcha', key: 'captcha' });
        pic.title = '看不清？点一下换一张';
        if (a.captchaSvg) {
          const img = el('img', '', pic);
          img.alt = '验证码';
          img.src = captchaImage(text(a.captchaSvg));
        }
        const rem = el('label', 'k4-setup-check', s);
        const box = el('input', '', rem);
        box.type = 'checkbox';
        box.dataset.draft = 'remember';
        box.checked = state.drafts.remember !== false;
        el('span', '', rem, '记住我，下次打开自动登录（存的是登录凭证，不是密码）');
        const row = el('div', 'k4-setup-row', s);
        button(row, '登录', login, { className: 'k4-setup-primary', key: 'login' });
        button(row, '用这个邮箱注册新账号', () => onboard('register', { email: state.drafts.email, password: state.drafts.password, captcha: state.drafts.captcha, remember: state.drafts.remember }), { key: 'register' });
        if (a.remembered) el('p', 'ob-hint', s, '这台电脑记住过 ' + text(a.remembered) + '。');
      }
      notice(c, 'account');
    }

    function viewCompute(c) {
      const g = guide();
      const a = obj(g.answers);
      head(c, '出图配置', '按你第一步的回答，把要用的都配好。至少有一样能出图，最后一步才能点「开始使用」。');
      readyBox(c);
      let picker = false;
      if (a.banana === 'have_key' || a.banana === 'buy_key') {
        const s = section(c, 'Banana / GPT：用你自己的 Key', 'ob-own');
        if (a.banana === 'buy_key') el('p', 'ob-hint', s, '还没 Key？下一步「去哪买」有阿吉、墨墨的购买入口，买好回来填。');
        slotPicker(s);
        picker = true;
      }
      if (a.banana === 'platform') {
        const s = section(c, 'Banana / GPT：用平台积分（Banana 积分）', 'ob-platform');
        el('p', 'ob-hint', s, '出图从你账号的 Banana 积分里扣，不用自己的 Key。');
        pointsBox(s, 'banana');
      }
      if (a.comfy_cloud === 'yes' || a.comfy_cloud === 'unsure') {
        const s = section(c, '云端 ComfyUI 工作流（通用积分）', 'ob-cloud');
        el('p', 'ob-hint', s, '软件里的云端预设跑在平台显卡上，按通用积分扣。开源模型免费，但要账号里有积分（只看不扣）。');
        pointsBox(s, 'common');
      }
      if (a.mj === 'subscribed' || a.mj === 'want') {
        const s = section(c, 'Midjourney', 'ob-mj');
        el('p', 'ob-hint', s, '在软件里登录一次你自己的 MJ 账号，以后出图不用再开浏览器。');
        if (a.mj === 'want') el('p', 'ob-hint', s, '还没订阅的话，先去 MJ 官网订阅（「去哪买」里有入口），再回来登录。');
        button(el('div', 'k4-setup-row', s), '在软件里登录 Midjourney', () => onboard('mj-login'), { key: 'mj-login' });
      }
      if (a.comfy_local === 'yes') comfyBox(c);
      if (a.banana === 'no' && a.comfy_cloud === 'no') {
        const s = section(c, null, 'ob-reminder');
        el('p', 'ob-line is-warn', s, '你第一步选了「Banana 暂时不用」和「云端 ComfyUI 不用」—— 软件最少要有一样能出图：登录一个有积分的账号，或者填一家的 Key。回第一步改一下也行。');
        if (!picker) slotPicker(s);
      }
      notice(c, 'compute');
      notice(c, 'buy');
    }

    function offer(parent, { title, badge, lines, button: b }) {
      const row = el('div', 'ob-offer' + (badge ? ' is-recommended' : ''), parent);
      const h = el('div', 'ob-offer-head', row);
      el('h4', 'ob-offer-title', h, title);
      if (badge) el('span', 'ob-badge', h, '推荐给你');
      for (const l of lines) if (l) el('p', 'ob-hint', row, l);
      const act = el('div', 'k4-setup-row', row);
      if (b.enabled) button(act, b.label, b.onClick, { key: b.key });
      else button(act, '还没上架', () => {}, { disabled: true, key: b.key });
      return row;
    }

    function viewBuy(c) {
      const C = Core();
      const g = guide();
      const needs = obj(g.needs);
      const purchase = obj(g.purchase);
      head(c, '去哪买', (needs.any ? '标了「推荐给你」的是按你第一步的回答挑的。' : '按你的回答，现在不用买东西；下面是全部购买渠道，以后要用随时回来，或者在「设置」最上面的「购买与渠道」里找。')
        + '点「去购买」会在浏览器里打开，买好了点一下这个窗口就回来。');
      const p = section(c, '生图渠道商 · 用自己的 Key 出图（钱付给渠道商）', 'ob-buy-providers');
      for (const id of ['aji', 'momo']) {
        const row = list(g.catalog).find((r) => r && r.id === id);
        if (!row) {
          const box = el('div', 'ob-offer', p);
          el('h4', 'ob-offer-title', box, C.SLOT_NAMES[id]);
          el('p', 'ob-hint', box, '这家的联系方式、价格和购买链接还在整理，上架后这里会自动显示。');
          continue;
        }
        offer(p, {
          title: text(row.name) || C.SLOT_NAMES[id], badge: !!needs.providers,
          lines: [text(row.description), '联系方式：' + (text(row.contact) || '还没公布'), '参考价：' + (text(row.price) || '没公布，以渠道商为准')],
          button: { label: '去购买 Key', enabled: !!text(row.buyUrl), onClick: () => onboard('open', { kind: 'provider', id }), key: 'buy-provider:' + id },
        });
      }
      if (g.catalogError) el('p', 'ob-line is-warn', p, text(g.catalogError));
      const k = section(c, '平台积分卡密 · 柳青禾（登录后兑换）', 'ob-buy-cards');
      const wanted = list(needs.cards);
      const cards = list(purchase.cards).slice().sort((x, y) => (wanted.includes(y.id) ? 1 : 0) - (wanted.includes(x.id) ? 1 : 0));
      for (const card of cards) {
        offer(k, {
          title: text(card.label), badge: wanted.includes(card.id),
          lines: [text(card.note), '买到卡密后，在「出图配置」里填进去兑换（要先登录）。'],
          button: { label: '去买卡密', enabled: !!text(card.url), onClick: () => onboard('open', { kind: 'card', id: card.id }), key: 'buy-card:' + card.id },
        });
      }
      if (purchase.support) el('p', 'ob-hint', k, text(purchase.support));
      const o = section(c, '其它', 'ob-buy-other');
      const node = obj(purchase.comfyNode);
      const mjOffer = () => offer(o, {
        title: 'Midjourney 官方订阅', badge: !!needs.mj,
        lines: ['MJ 卡用你自己的 MJ 订阅账号。订阅好以后在「出图配置」里点「在软件里登录 Midjourney」。'],
        button: { label: '打开 MJ 官网', enabled: !!text(purchase.mjUrl), onClick: () => onboard('open', { kind: 'mj' }), key: 'open-mj' },
      });
      const nodeOffer = () => offer(o, {
        title: 'K4 映射节点', badge: !!needs.node,
        lines: [text(node.note) || NODE_HINT],
        button: { label: '下载', enabled: !!text(node.url), onClick: () => onboard('open', { kind: 'node' }), key: 'open-node-buy' },
      });
      if (needs.node && !needs.mj) { nodeOffer(); mjOffer(); } else { mjOffer(); nodeOffer(); }
      notice(c, 'buy');
    }

    function viewPhotoshop(c) {
      const d = state.data;
      const st = obj(d.state);
      const candidates = list(d.candidates);
      head(c, '连上 Photoshop', '软件靠 PS 里的「桥接插件」读图、传回。装之前先保存并关掉 Photoshop。不在这台电脑上用 PS 的话，可以先跳过。');
      const wrap = el('label', 'k4-setup-field ob-field', c);
      el('span', 'k4-setup-field-label', wrap, 'Photoshop 版本');
      const sel = el('select', '', wrap);
      sel.dataset.k = 'ps';
      sel.disabled = busy();
      el('option', '', sel, '选择版本').value = '';
      for (const cand of candidates) {
        const o = el('option', '', sel, text(cand.version) + ' · ' + text(cand.path));
        o.value = text(cand.path);
      }
      sel.value = candidates.some((x) => x && x.path === st.photoshopPath) ? text(st.photoshopPath) : '';
      sel.addEventListener('change', () => send('ps', sel.value));
      const row = el('div', 'k4-setup-row', c);
      button(row, '重新检测', () => send('detect'), { key: 'detect' });
      button(row, '手动选择', () => send('choose'), { key: 'choose' });
      tag(c, !!d.bridgeReady, d.bridgeReady ? '桥接插件已连上，可以读 Photoshop' : '还没收到 Photoshop 那边的回应');
      const chosen = candidates.some((x) => x && x.path === st.photoshopPath);
      const act = el('div', 'k4-setup-row', c);
      button(act, '安装 / 修复桥接插件', () => send('install'), { disabled: !chosen, className: 'k4-setup-primary', key: 'install' });
      button(act, '打开 Photoshop', () => send('launch'), { disabled: !chosen, key: 'launch' });
      if (text(st.backupId)) button(act, '恢复上次的插件', () => send('rollback'), { key: 'rollback' });
      el('p', 'ob-hint', c, '装好以后：打开 Photoshop → 增效工具 → 晴岚画匣桥接，面板显示「已连接」就好了。');
      const auto = el('label', 'k4-setup-check', c);
      const box = el('input', '', auto);
      box.type = 'checkbox';
      box.checked = st.autoLaunch !== false;
      box.disabled = busy();
      box.dataset.k = 'autolaunch';
      el('span', '', auto, '打开软件时顺手把 Photoshop 打开');
      box.addEventListener('change', () => send('autolaunch', box.checked));
      if (d.notice) el('p', 'ob-notice' + (isWarning(d.notice) ? ' is-warn' : ''), c, text(d.notice));
    }

    // ── habits ──────────────────────────────────────────────────────────────────────────
    function habitValue(key) {
      if (Object.prototype.hasOwnProperty.call(state.live, key)) return state.live[key];
      return obj(obj(guide().habits).values)[key];
    }
    function optionList(item) {
      if (item.options === 'runtime') return list(obj(obj(guide().habits).runtimeOptions)[item.key]);
      return list(item.options);
    }
    function inWords(item, v) {
      if (item.type === 'bool') return v === true ? '开' : '关';
      if (item.type === 'enum') { const o = optionList(item).find((x) => String(x[0]) === text(v)); return o ? text(o[1]) : text(v); }
      if (item.type === 'color') { const p = list(item.presets).find((x) => x[0] === text(v).toLowerCase()); return p ? p[1] : text(v) || '默认'; }
      if (item.type === 'shortcut') return text(v) ? Core().formatShortcut(v) : '不设';
      return text(v) + (item.suffix || '');
    }
    function explainLine(parent, item) {
      const p = el('p', 'ob-explain', parent, Core().explain(item.key, habitValue(item.key)));
      p.dataset.explain = item.key;
      return p;
    }
    const sendHabit = (key, value) => onboard('habit', { key, value });
    // A slider or number box for one habit, with its bounds, value and name.
    function habitInput(parent, className, type, item, v, off) {
      const input = el('input', className, parent);
      input.type = type;
      input.min = String(item.min);
      input.max = String(item.max);
      input.step = String(item.step);
      input.value = text(v);
      input.disabled = off;
      input.dataset.habit = item.key;
      input.setAttribute('aria-label', item.label);
      return input;
    }

    function habitControl(parent, item) {
      const v = habitValue(item.key);
      const off = busy();
      if (item.type === 'bool') {
        const b = button(parent, v === true ? '开' : '关', () => sendHabit(item.key, !(v === true)), { className: 'ob-switch' + (v === true ? ' is-on' : ''), key: 'habit:' + item.key });
        b.setAttribute('role', 'switch');
        b.setAttribute('aria-checked', v === true ? 'true' : 'false');
        b.setAttribute('aria-label', item.label);
        return;
      }
      if (item.type === 'range') {
        const wrap = el('div', 'ob-range', parent);
        const input = habitInput(wrap, '', 'range', item, v, off);
        const shown = el('span', 'ob-range-value', wrap, text(v) + (item.suffix || ''));
        // While dragging, the number, the line and the preview follow at once; the value is
        // sent once, on release.
        input.addEventListener('input', () => {
          state.dragging = true;
          state.live[item.key] = item.store === 'string' ? input.value : Number(input.value);
          shown.textContent = input.value + (item.suffix || '');
          const line = panel.querySelector('[data-explain="' + item.key + '"]');
          if (line) line.textContent = Core().explain(item.key, state.live[item.key]);
          preview();
        });
        input.addEventListener('change', () => {
          state.dragging = false;
          delete state.live[item.key];
          sendHabit(item.key, Number(input.value));
        });
        return;
      }
      if (item.type === 'number') {
        const input = habitInput(parent, 'ob-number', 'number', item, v, off);
        input.addEventListener('change', () => sendHabit(item.key, Number(input.value)));
        return;
      }
      if (item.type === 'enum') {
        const chips = el('div', 'ob-chips', parent);
        for (const [value, label] of optionList(item)) {
          const b = button(chips, label, () => sendHabit(item.key, value), { className: 'ob-chip' + (text(v) === String(value) ? ' is-current' : ''), key: 'habit:' + item.key + ':' + value });
          b.setAttribute('aria-pressed', text(v) === String(value) ? 'true' : 'false');
        }
        return;
      }
      if (item.type === 'color') {
        const chips = el('div', 'ob-chips ob-swatches', parent);
        for (const [value, label] of list(item.presets)) {
          const b = button(chips, label, () => sendHabit(item.key, value), { className: 'ob-swatch' + (text(v).toLowerCase() === value ? ' is-current' : ''), key: 'habit:' + item.key + ':' + value });
          b.dataset.swatch = value;
        }
        const pick = el('input', 'ob-color', chips);
        pick.type = 'color';
        pick.value = /^#[0-9a-f]{6}$/i.test(text(v)) ? text(v).toLowerCase() : COLOR_DEFAULT;
        pick.disabled = off;
        pick.dataset.habit = item.key;
        pick.setAttribute('aria-label', '自己挑颜色');
        pick.addEventListener('change', () => sendHabit(item.key, pick.value));
        return;
      }
      if (item.type === 'shortcut') {
        const input = el('input', 'ob-shortcut', parent);
        input.type = 'text';
        input.readOnly = true;
        input.placeholder = '没设 · 点这里按组合键';
        input.value = text(v) ? Core().formatShortcut(v) : '';
        // A combination pressed while busy is not sent, so the field does not take it either.
        input.disabled = off;
        input.dataset.shortcut = item.key;
        input.setAttribute('aria-label', item.label);
      }
    }

    function viewHabits(c) {
      const C = Core();
      const g = guide();
      const h = obj(g.habits);
      const diff = list(h.diff);
      const why = obj(h.why);
      const smart = obj(h.smart);
      el('h2', 'ob-step-title', c, '使用习惯');
      const lead = el('p', 'ob-lead', c);
      lead.append('这里改的会');
      el('b', '', lead, '马上用到软件上');
      lead.append('（不是只在这一页预览）。右边是预览窗口：调外观时看它怎么变；每一项下面写着「现在这样会怎样」。以后都能在「设置」里改。');
      const grid = el('div', 'ob-habits', c);
      const left = el('div', 'ob-habits-list', grid);
      const rec = el('div', 'ob-box ob-smart', left);
      el('h4', 'ob-box-title', rec, '推荐设置（按这台电脑配好的「聪明设置」）');
      if (h.machine) el('p', 'ob-hint', rec, '这台电脑：' + text(h.machine));
      el('p', 'ob-line', rec, diff.length ? '你现在有 ' + diff.length + ' 项跟推荐不一样（下面标了「推荐：…」），可以一键改回，也可以留着自己的。' : '现在就是推荐设置。不想改直接「下一步」。');
      if (diff.length) button(rec, '一键用推荐设置（改 ' + diff.length + ' 项）', () => onboard('habits-smart'), { className: 'k4-setup-primary', key: 'habits-smart' });
      else button(rec, '已经是推荐设置', () => {}, { disabled: true, key: 'habits-smart' });
      notice(left, 'habits');
      for (const group of C.HABIT_GROUPS) {
        const items = group.items.filter((it) => it.special !== 'scale' || h.scaleSupported);
        if (!items.length) continue;
        const s = section(left, group.title, 'ob-habit-group');
        if (group.note) el('p', 'ob-hint', s, group.note);
        for (const item of items) {
          const row = el('div', 'ob-habit', s);
          row.dataset.habitRow = item.key;
          const top = el('div', 'ob-habit-top', row);
          el('span', 'ob-habit-label', top, item.label);
          habitControl(top, item);
          explainLine(row, item);
          if (item.hint) el('p', 'ob-hint', row, item.hint);
          if (why[item.key]) el('p', 'ob-why', row, '推荐这样配：' + text(why[item.key]));
          if (diff.includes(item.key)) {
            const r = el('p', 'ob-recommend', row, '推荐：' + inWords(item, smart[item.key]) + ' ');
            const link = button(r, '改回推荐', () => onboard('habits-smart', { keys: [item.key] }), { className: 'ob-link', key: 'smart:' + item.key });
            link.dataset.smart = item.key;
          }
        }
      }
      const right = el('div', 'ob-preview-wrap', grid);
      previewCard(right);
    }

    function previewCard(parent) {
      const box = el('div', 'ob-box ob-preview', parent);
      el('h4', 'ob-box-title', box, '预览窗口 · 调了马上变');
      const stage = el('div', 'ob-preview-stage', box);
      el('div', 'ob-preview-ps', stage);
      const card = el('div', 'ob-preview-card', stage);
      el('div', 'ob-preview-title', card, '生成 · 面部精修');
      const meta = el('div', 'ob-preview-meta', card);
      el('span', 'ob-preview-res', meta);
      el('span', '', meta, '4 张');
      el('span', '', meta, 'Auto');
      const slider = el('div', 'ob-preview-slider', card);
      el('span', 'ob-preview-knob', slider);
      const bar = el('div', 'ob-preview-bar', card);
      el('span', 'ob-preview-fill', bar);
      const thumbs = el('div', 'ob-preview-thumbs', card);
      for (let i = 0; i < 4; i += 1) el('span', 'ob-preview-thumb', thumbs);
      el('button', 'ob-preview-go', card, '开始生成').type = 'button';
      el('p', 'ob-hint', box, '后面那片彩色 = 你的 Photoshop 画面。不透明度、毛玻璃、界面大小、主题色、动画（进度条会不会动）都按左边现在的设置画。');
      el('p', 'ob-line ob-preview-flow', box);
      el('p', 'ob-line ob-preview-window', box);
    }

    // The preview follows the values, the ones being dragged included.
    function preview() {
      const box = panel.querySelector('.ob-preview');
      if (!box) return;
      const C = Core();
      const v = (k) => habitValue(k);
      const n = (k, d) => { const x = Number(v(k)); return Number.isFinite(x) ? x : d; };
      const smooth = v('smoothMode') === true;
      const card = box.querySelector('.ob-preview-card');
      card.style.setProperty('--ob-preview-opacity', String(Math.min(1, Math.max(0.35, n('opacity', 100) / 100))));
      card.style.setProperty('--ob-preview-blur', (smooth ? 0 : Math.max(0, n('blur', 0))) + 'px');
      card.style.setProperty('--ob-preview-scale', String(n('uiScale', 100) / 100));
      const accent = text(v('themeAccent'));
      if (/^#[0-9a-f]{6}$/i.test(accent)) card.style.setProperty('--ob-preview-accent', accent);
      else card.style.removeProperty('--ob-preview-accent');
      card.classList.toggle('is-still', smooth || v('reduceMotion') === true);
      box.querySelector('.ob-preview-res').textContent = text(v('maxResolution')) || '2K';
      const go = box.querySelector('.ob-preview-go');
      go.textContent = '开始生成' + (text(v('generationShortcut')) ? '（' + C.formatShortcut(v('generationShortcut')) + '）' : '');
      const color = obj({ off: '不校色', global: '全局校色', precise: '精准校色', hybrid: '混合校色' })[text(v('colorMatchMode'))] || '不校色';
      const flow = ['抓图长边 ' + (text(v('captureMaxEdge')) || '2048'), 'AI 出 ' + (text(v('maxResolution')) || '2K'),
        v('autoReturn') === true ? '直接贴回 Photoshop' : '先放在任务卡里，你点「传回」才贴',
        (text(v('layerType')) === 'normal' ? '普通图层' : '智能对象') + (v('autoGroup') === true ? ' · 自动编组' : '') + (v('returnFeather') === true ? ' · 边缘羽化' : ''),
        color + (v('soundEnabled') === true ? ' · 响一声' : '')];
      box.querySelector('.ob-preview-flow').textContent = '出一张图会这样走：' + flow.join(' → ');
      box.querySelector('.ob-preview-window').textContent = '窗口：' + C.explain('topmostFollowPs', v('topmostFollowPs'));
    }

    function viewCards(c) {
      const C = Core();
      const g = guide();
      const cards = obj(g.cards);
      head(c, '要哪些卡片', '软件主界面是一张张卡片。用不到的藏起来，界面清爽些；点了马上生效。「生成」「预设」「设置」三张一直在。藏起来的卡随时能在「设置 → 布局与恢复」里勾回来。');
      if (!cards.ready) el('p', 'ob-line', c, '卡片布局还在读，稍等一下…');
      for (const item of C.CARD_ITEMS) {
        const s = section(c, item.question, 'ob-card-item');
        s.dataset.card = item.id;
        el('p', 'ob-hint', s, '「' + item.name + '」卡：' + item.description);
        const shown = obj(cards.shown)[item.id];
        const chips = el('div', 'ob-chips', s);
        const yes = button(chips, '用，显示这张卡', () => onboard('card', { id: item.id, show: true }), { className: 'ob-chip' + (shown === true ? ' is-current' : ''), disabled: !cards.ready, key: 'card:' + item.id + ':1' });
        const no = button(chips, '不用，藏起来', () => onboard('card', { id: item.id, show: false }), { className: 'ob-chip' + (shown === false ? ' is-current' : ''), disabled: !cards.ready, key: 'card:' + item.id + ':0' });
        yes.setAttribute('aria-pressed', shown === true ? 'true' : 'false');
        no.setAttribute('aria-pressed', shown === false ? 'true' : 'false');
        const rec = obj(cards.recommend)[item.id];
        if (shown !== null && shown !== undefined && (rec === 'hide') === shown) el('p', 'ob-recommend', s, '推荐：' + (rec === 'hide' ? '藏起来（你第一步说不用）' : '显示'));
      }
      notice(c, 'cards');
    }

    function viewTutorial(c) {
      const t = obj(guide().tutorial);
      head(c, '新手教程');
      if (!t.available) el('p', 'ob-line', c, '这一版软件没有教程窗口，直接下一步。');
      else if (Number(t.pending) > 0) {
        el('p', 'ob-line', c, '教程在一个模拟的 Photoshop 里进行，就在真软件旁边：每一步先演示给你看，再让你自己做一遍。全程离线、不花钱、不动你的文件。');
        el('p', 'ob-line', c, '还有 ' + t.pending + ' 章没看（一共 ' + t.total + ' 章）。');
        button(el('div', 'k4-setup-row', c), '开始教程', () => onboard('tutorial'), { className: 'k4-setup-primary', key: 'tutorial' });
        el('p', 'ob-hint', c, '看完或者中途跳过都行；以后在「设置 → 关于软件 → 重新看教程」里随时能再看。');
      } else {
        el('p', 'ob-line', c, '教程你都看过了。想再看在「设置 → 关于软件 → 重新看教程」里挑章节。');
        button(el('div', 'k4-setup-row', c), '再看一遍', () => onboard('tutorial'), { key: 'tutorial' });
      }
      notice(c, 'tutorial');
    }

    function viewDone(c) {
      const C = Core();
      const d = state.data;
      const g = guide();
      const r = obj(g.ready);
      const a = obj(g.account);
      const answers = obj(g.answers);
      head(c, r.ok ? '都好了' : '还差一点');
      const tags = el('div', 'ob-tags', c);
      tag(tags, !!r.ok, r.ok ? '已经能出图' : '还不能出图');
      if (a.signedIn) tag(tags, true, '已登录：' + text(a.email));
      for (const s of list(r.own)) tag(tags, true, C.SLOT_NAMES[s] + ' 检查通过');
      if (r.platform) tag(tags, true, '平台积分可用（' + pointsText({ common: r.common, banana: r.banana }) + '）');
      if (r.unverified) tag(tags, true, '已登录（积分暂时读不到，多半是网络问题，先放你进软件）');
      if (answers.comfy_local === 'yes') {
        const cf = obj(g.comfy);
        tag(tags, !!cf.ok, cf.ok ? '自己的 ComfyUI 连上了' + (cf.nodeInstalled ? '' : '（还没装 K4 映射节点）') : '自己的 ComfyUI 还没连上');
      }
      tag(tags, !!d.bridgeReady, d.bridgeReady ? 'Photoshop 连上了' : 'Photoshop 还没连上（进软件后在设置里也能装）');
      const hidden = C.CARD_ITEMS.filter((it) => obj(obj(g.cards).shown)[it.id] === false).map((it) => it.name);
      if (hidden.length) tag(tags, false, '藏起来的卡：' + hidden.join('、'));
      if (r.ok) el('p', 'ob-line', c, '点「开始使用」进软件。以后想再走一遍这个引导：设置 → 关于软件 → 重新打开新手引导。');
      else el('p', 'ob-line is-warn', c, text(r.missing));
      if (d.notice) el('p', 'ob-notice' + (isWarning(d.notice) ? ' is-warn' : ''), c, text(d.notice));
    }

    const VIEWS = { welcome: viewWelcome, terms: viewTerms, survey: viewSurvey, account: viewAccount, compute: viewCompute, buy: viewBuy,
      photoshop: viewPhotoshop, habits: viewHabits, cards: viewCards, tutorial: viewTutorial, done: viewDone };

    // ── frame ───────────────────────────────────────────────────────────────────────────
    function exitButton(parent, required) {
      return button(parent, required ? '退出软件' : '关闭', () => {
        if (required) { state.confirmQuit = true; paint(state.data); } else send('close');
      }, { className: 'ob-exit', free: true, key: 'exit' });
    }

    function rail(parent, step) {
      const C = Core();
      const g = guide();
      const nav = el('nav', 'ob-rail', parent);
      nav.setAttribute('aria-label', '引导步骤');
      const ol = el('ol', 'ob-rail-list', nav);
      const at = C.STEP_IDS.indexOf(step);
      C.STEPS.forEach((s, i) => {
        const li = el('li', '', ol);
        const b = button(li, '', () => onboard('step', { step: s.id }), {
          className: 'ob-rail-step' + (i === at ? ' is-current' : i < at ? ' is-past' : ''),
          disabled: !g.consent && i > 1, key: 'rail:' + s.id,
        });
        el('span', 'ob-rail-num', b, String(i + 1));
        el('span', 'ob-rail-title', b, s.title);
        if (i === at) b.setAttribute('aria-current', 'step');
      });
      const r = obj(g.ready);
      el('p', 'ob-rail-ready' + (r.ok ? ' is-ok' : ''), nav, r.ok ? '✓ 已经能出图' : '还不能出图');
    }

    function footer(parent, step) {
      const C = Core();
      const d = state.data;
      const g = guide();
      const ids = C.STEP_IDS;
      const at = ids.indexOf(step);
      const foot = el('footer', 'ob-foot', parent);
      button(foot, '上一步', () => onboard('step', { step: ids[at - 1] }), { disabled: at <= 0, key: 'prev' });
      el('span', 'ob-foot-space', foot);
      if (busy()) el('span', 'ob-busy', foot, '正在处理…');
      const next = (label, fn, disabled) => button(foot, label, fn, { className: 'k4-setup-primary', disabled, key: 'next' });
      const go = (to) => () => onboard('step', { step: to });
      const a = obj(g.account);
      switch (step) {
        case 'terms':
          if (g.consent) next('下一步', go('survey'));
          else next('我知道了并同意', () => onboard('accept-terms', { version: text(obj(d.consent).version) }));
          break;
        case 'survey':
          if (g.surveyComplete) next('下一步', () => onboard('survey-done'));
          else next('每题选一个', () => {}, true);
          break;
        case 'account':
          if (g.needsLogin && !a.signedIn) next('先登录（你选了平台积分）', () => {}, true);
          else next(a.signedIn ? '下一步' : '不登录，下一步', go('compute'));
          break;
        case 'photoshop': next(d.bridgeReady ? '下一步' : '先跳过，下一步', go('habits')); break;
        case 'tutorial': next('下一步', go('done')); break;
        case 'done': next('开始使用', () => send('finish'), !obj(g.ready).ok); break;
        default: next('下一步', go(ids[at + 1]));
      }
    }

    function applyTheme(theme) {
      const t = obj(theme);
      const s = doc.documentElement.style;
      if (text(t.themeAccent)) s.setProperty('--accent', text(t.themeAccent)); else s.removeProperty('--accent');
      if (text(t.themeText)) s.setProperty('--tx', text(t.themeText)); else s.removeProperty('--tx');
      if (text(t.themeCardBg)) s.setProperty('--workbench-bg', text(t.themeCardBg)); else s.removeProperty('--workbench-bg');
    }

    function paint(vm) {
      if (!vm || typeof vm !== 'object' || !vm.session) return;
      state.data = vm;
      // A repaint under a dragged slider would drop the drag: it waits for the release.
      if (state.dragging) return;
      const content0 = panel.querySelector('.ob-content');
      if (content0 && state.lastStep) state.scroll[state.lastStep] = content0.scrollTop;
      let active = doc.activeElement && panel.contains(doc.activeElement) ? doc.activeElement : null;
      // The control held by a send gets the focus back once it can take it again.
      if (active) state.refocus = null;
      else if (state.refocus && !busy()) { active = state.refocus; state.refocus = null; }
      const focus = active ? (active.dataset.draft ? ['draft', active.dataset.draft] : active.dataset.shortcut ? ['shortcut', active.dataset.shortcut]
        : active.dataset.habit ? ['habit', active.dataset.habit] : active.dataset.k ? ['k', active.dataset.k] : null) : null;
      let caret = null;
      try { if (active && typeof active.selectionStart === 'number') caret = [active.selectionStart, active.selectionEnd]; } catch (_) { caret = null; }

      applyTheme(vm.theme);
      panel.setAttribute('aria-busy', busy() ? 'true' : 'false');
      panel.textContent = '';
      if (!isObject(vm.guide) || !Core()) {
        const frame = el('div', 'ob-frame ob-missing', panel);
        const h = el('header', 'ob-head', frame);
        // The title in the brand block, as in the guide's own header: it takes the row, so the
        // exit stands at the top right, where the line below sends the user.
        el('h1', 'ob-title', el('div', 'ob-brand', h), '晴岚画匣 · 新手引导');
        exitButton(h, !!vm.required);
        el('p', 'ob-line is-warn', frame, '引导数据没送到。点右上角关掉窗口重新打开软件；还不行把「设置 → 关于软件 → 复制诊断信息」发给客服。');
        if (state.confirmQuit) quitBox(frame, !!vm.required);
        return;
      }
      const g = vm.guide;
      const step = Core().STEP_IDS.includes(g.step) ? g.step : 'welcome';
      if (step !== state.lastStep) state.confirmQuit = false;

      const frame = el('div', 'ob-frame', panel);
      const h = el('header', 'ob-head', frame);
      const brand = el('div', 'ob-brand', h);
      el('h1', 'ob-title', brand, '晴岚画匣 · 新手引导');
      el('span', 'ob-sub', brand, g.returning ? '软件更新后的一次性设置' : '第一次打开');
      exitButton(h, !!vm.required);
      if (g.yielded) button(frame, '引导退到后面了 · 弄好了点这里回来', () => onboard('resume'), { className: 'ob-yielded', free: true, key: 'resume' });
      if (vm.notice && step !== 'photoshop' && step !== 'done') el('p', 'ob-notice ob-run-notice' + (isWarning(vm.notice) ? ' is-warn' : ''), frame, text(vm.notice));
      if (state.confirmQuit) quitBox(frame, !!vm.required);
      const body = el('div', 'ob-body', frame);
      rail(body, step);
      const content = el('section', 'ob-content', body);
      content.dataset.step = step;
      notice(content, 'nav');
      VIEWS[step](content);
      footer(frame, step);

      state.lastStep = step;
      content.scrollTop = state.scroll[step] || 0;
      for (const b of panel.querySelectorAll('[data-swatch]')) {
        const v = b.dataset.swatch;
        if (v) b.style.setProperty('--ob-swatch', v);
      }
      preview();
      if (focus) {
        const sel = { draft: '[data-draft="', shortcut: '[data-shortcut="', habit: '[data-habit="', k: '[data-k="' }[focus[0]] + focus[1].replace(/"/g, '\\"') + '"]';
        const target = panel.querySelector(sel);
        if (target && typeof target.focus === 'function' && !target.disabled) {
          target.focus({ preventScroll: true });
          if (caret && typeof target.setSelectionRange === 'function') { try { target.setSelectionRange(caret[0], caret[1]); } catch (_) {} }
        }
      }
    }

    function quitBox(parent, required) {
      const box = el('div', 'ob-quit', parent);
      box.setAttribute('role', 'alertdialog');
      el('p', 'ob-line', box, required ? '现在退出软件？下次打开会从这一步接着来。' : '关掉引导？');
      const row = el('div', 'k4-setup-row', box);
      button(row, '继续引导', () => { state.confirmQuit = false; paint(state.data); }, { free: true, key: 'quit-cancel' });
      button(row, required ? '退出软件' : '关掉', () => send(required ? 'quit' : 'close'), { className: 'k4-setup-primary', free: true, key: 'quit-confirm' });
    }

    // ── input ───────────────────────────────────────────────────────────────────────────
    function onInput(e) {
      const t = e.target;
      if (!t || !t.dataset || !t.dataset.draft) return;
      setDraft(t.dataset.draft, t.type === 'checkbox' ? t.checked : t.value);
    }
    function onKey(e) {
      const t = e.target;
      if (t && t.dataset && t.dataset.shortcut && panel.contains(t)) {
        if (e.key === 'Tab') return;
        e.preventDefault();
        e.stopPropagation();
        if (e.key === 'Escape') { t.blur(); return; }
        if (e.key === 'Backspace' || e.key === 'Delete') { sendHabit(t.dataset.shortcut, ''); return; }
        if (['Control', 'Shift', 'Alt', 'Meta', 'AltGraph', 'OS'].includes(e.key)) return;
        let key = '';
        if (/^Key[A-Z]$/.test(e.code || '')) key = e.code.slice(3).toLowerCase();
        else if (/^Digit\d$/.test(e.code || '')) key = e.code.slice(5);
        else key = e.key === ' ' ? 'space' : text(e.key).toLowerCase();
        const parts = [];
        if (e.ctrlKey || e.metaKey) parts.push('mod');
        if (e.altKey) parts.push('alt');
        if (e.shiftKey) parts.push('shift');
        parts.push(key);
        sendHabit(t.dataset.shortcut, Core().normalizeShortcut(parts.join('+')));
        return;
      }
      if (e.key === 'Escape' && state.data) {
        e.preventDefault();
        state.confirmQuit = !state.confirmQuit;
        paint(state.data);
      }
    }
    // Back from the browser, the Midjourney window or the tutorial.
    function onFocus() {
      if (state.data && obj(state.data.guide).yielded) onboard('resume');
    }
    panel.addEventListener('input', onInput);
    panel.addEventListener('change', onInput);
    doc.addEventListener('keydown', onKey, true);
    win.addEventListener('focus', onFocus);

    function dispose() {
      panel.removeEventListener('input', onInput);
      panel.removeEventListener('change', onInput);
      doc.removeEventListener('keydown', onKey, true);
      win.removeEventListener('focus', onFocus);
      if (state.captcha.url) { try { win.URL.revokeObjectURL(state.captcha.url); } catch (_) {} }
      panel.textContent = '';
      panel.classList.remove('k4-onboarding');
      if (doc.body) doc.body.classList.remove('onboarding-window');
      state.data = null;
    }

    return { paint, dispose };
  }

  root.K4OnboardingRenderer = Object.freeze({ create });
})(typeof window !== 'undefined' ? window : globalThis);
