// settings/settings-card — `K4SettingsCard`: a big zone's one long column of sections beside a
// rail with one row per section, and (settings card only) a search box that finds sections and
// single settings by Chinese, pinyin or initials. The column's content comes from the host's
// render callback; this component owns the rail, the scroll-spy, the scroll holds that keep a
// lazily growing page on target, invalidation on an account switch, and the search.
(function () {
  'use strict';

  const DEFAULTS = {
    placeholder: '搜设置：中文、拼音、首字母都行',
    sectionOffset: 4,
    itemOffset: 48,
    spyTolerance: 24,
    debounceMs: 60,
    searchLimit: 60,
    maxGroups: 10,
    maxItemsPerGroup: 6,
    jumpRetryMs: 100,
    jumpRetries: 30,
    flashMs: 3300,
  };
  const NO_HITS = (q) => '没找到「' + q + '」相关的设置 —— 换个说法试试，或者打拼音首字母（比如 zt = 主题）';

  // The settings card's sections, in rail and page order.
  const ROWS = [
    ['buy', '平台', '购买与渠道', '平台积分卡密去哪买；推荐的生图渠道商（阿吉、墨墨）去哪买 Key', '购买 买 卡密 充值 积分 闲鱼 渠道 渠道商 服务商 阿吉 墨墨 AJI MOMO Key 去哪买 联系方式 价格 Midjourney MJ 订阅 映射节点 ComfyUI 下载'],
    ['notices', '平台', '公告与状态', '平台公告，和服务现在正不正常', '公告 通知 消息 服务状态 维护 服务器 在线'],
    ['account', '账号', '登录账号', '登录、注册、退出；看现在有没有登录', '登录 注册 退出 登出 邮箱 密码 验证码 记住我 忘记密码 找回密码 账号'],
    ['credits', '账号', '积分与充值', '平台积分余额、卡密兑换、积分流水', '积分 余额 充值 卡密 兑换 账单 流水 扣费 消费 Banana'],
    ['keysync', '账号', 'Key 云同步', '把你的 API Key 加密存到云端，换电脑不用重填', 'Key 密钥 云同步 换电脑 加密 同步 API'],
    ['provider', '生图服务', '用哪家生图', '选服务商、填地址和 Key，紧跟着检查连接、看余额', '服务商 生图 API 地址 Key 密钥 检查连接 余额 模型 中转 渠道 平台 改名 显示名 露出 隐藏模型 算力槽位 配置方案 多套 切换方案'],
    ['imagecompute', '生图服务', '出图花谁的钱', '用你自己的 Key，还是用平台积分', '计费 付费 花钱 自己的Key 平台积分 出图 算力'],
    ['lowbalance', '生图服务', '余额警告线', '余额低于多少时提醒你', '余额 提醒 警告 不足 阈值'],
    ['engine', '工作流引擎', '工作流跑在哪', 'ComfyUI 这类开源工作流：跑在本地、自己的服务器，还是平台云端', 'ComfyUI 工作流 本地 云端 服务器 算力'],
    ['comfy', '工作流引擎', '本地 ComfyUI', '你电脑上 ComfyUI 的地址，和连接检查', 'ComfyUI 地址 端口 连接 本地'],
    ['runninghub', '工作流引擎', 'RunningHub', '在线工作流账号，和把工作流导入成预设', 'RunningHub 在线工作流 导入 预设 API Key'],
    ['align', '生成与传回', '对齐与校色', '生成的图怎么对齐原图、颜色怎么跟原图一致', '对齐 校色 颜色 色差 自动对齐 精准 全局 混合'],
    ['output', '生成与传回', '抓图与出图', '发给 AI 的图多大、AI 出的图多大', '尺寸 分辨率 大小 像素 抓图 出图 画质 压缩 长边 4K 2K 1K'],
    ['return', '生成与传回', '传回到 PS', '生成完要不要自动贴回、贴成什么图层', '传回 贴回 自动贴回 图层 Photoshop PS 置入'],
    ['group', '生成与传回', '编组与联动', '传回的图怎么编组；划缩略图时 PS 怎么跟着切', '编组 图层组 联动 切换 缩略图'],
    ['feather', '生成与传回', '边缘羽化', '让贴回的图和原图之间看不出接缝', '羽化 边缘 接缝 过渡 蒙版'],
    ['sound', '生成与传回', '完成音效', '生成完响一声提醒你', '音效 声音 提示音 响铃 完成提醒 自己的音效 音效文件夹 mp3 wav'],
    ['scale', '外观', '界面大小', '整个软件一起放大缩小；笔记本屏幕放不下就调小', '缩放 放大 缩小 字体大小 字号 DPI 笔记本 屏幕'],
    ['theme', '外观', '配色', '卡片底色、文字颜色、主题色', '主题 颜色 配色 主题色 文字颜色 底色 暗色 深色 皮肤'],
    ['display', '外观', '透明与毛玻璃', '卡片透不透明、背景虚化多少、背景图清晰度、减少动画', '透明 毛玻璃 模糊 背景 背景图 不透明度 虚化 动画 减少动画 晕 卡顿 关动画'],
    ['bars', '外观', '悬浮条', 'Agent 悬浮窗要不要显示', '悬浮条 Agent 悬浮窗 柳青苗'],
    ['layout', '外观', '布局与恢复', '保存、恢复卡片的摆放位置', '布局 保存布局 恢复布局 位置 摆放 卡片位置 默认布局'],
    ['freemode', '操作', '自由摆放', '让每张卡片都能随意拖动摆放', '自由模式 自由摆放 拖动 多屏 多显示器 收起 折叠'],
    ['sidescreen', '操作', '副屏模式', '把整个画匣搬到另一块屏上铺满，所有二级同时摊开', '副屏 第二块屏 双屏 多屏 多显示器 竖屏 横屏 铺满 全屏 布局 保存布局 轮播 屏保 客户看片 出图监视器 任务看板'],
    ['interaction', '操作', '滚轮与预览', '滚多少格换卡；缩略图悬停要不要弹大图；只在用 PS 时置顶', '滚轮 灵敏度 换卡 预览 悬停 大图 置顶 最前面 后面 挡住 跟随 Photoshop PS 前台 后台'],
    ['shortcuts', '操作', '快捷键', '开始生成、加参考图、一键收起展开的快捷键', '快捷键 热键 键盘 按键 组合键'],
    ['checkpoint', '存储与备份', '检查点', '隔一段时间自动存一份完整画布，出事能找回', '检查点 自动保存 存档 画布 找回 恢复 删除检查点 全部删掉 清空 占满 容量'],
    ['cache', '存储与备份', '缓存', '生成的图存在哪、最多占多大空间', '缓存 磁盘 空间 占用 清理 删除 存储位置 文件夹'],
    ['presetfolder', '存储与备份', '预设文件夹', '把预设 .json 放进这个文件夹，软件自己导进来，不用重启', '预设文件夹 导入预设 json 本地预设 放文件 热读取 K3 预设 文件夹'],
    ['backup', '存储与备份', '账号云备份', '把设置和预设备份到云端，或从云端恢复', '备份 云备份 恢复 还原 同步 设置备份 预设备份'],
    ['autobackup', '存储与备份', '自动备份', '要不要自动备份、多久一次', '自动备份 定时 间隔 多久'],
    ['reset', '存储与备份', '恢复默认', '把这个账号的设置恢复到出厂状态', '恢复默认 重置 出厂 清空设置'],
    ['assistant', '助手与隐私', '助手模型', '聊天助手接哪个语言模型', '助手 柳青苗 AI 语言模型 LLM DeepSeek 千问 Qwen Ollama 聊天 模型'],
    ['permissions', '助手与隐私', 'Agent 权限', '助手能看什么、能改什么', '权限 隐私 Agent 能看 能改 授权'],
    ['recovery', '助手与隐私', '助手修改回滚', '把助手改过的软件退回到以前的样子', '回滚 撤销 退回 助手改动 恢复'],
    ['telemetry', '助手与隐私', '使用数据', '要不要发送使用与报错信息；完整清单在「关于软件」', '使用数据 遥测 匿名 反馈 统计 报错 上报 隐私 删除我的数据'],
    ['photoshop', '软件与服务', 'Photoshop 联动', '选 PS 版本、安装或修复桥接插件', 'PS Photoshop 插件 桥接 安装 修复 版本 UXP 联动'],
    ['support', '软件与服务', '客服记录', '你提交过的客服工单', '客服 工单 帮助 反馈 问题'],
    ['community', '软件与服务', '社区', '打开社区网页', '社区 网页 分享 在线 排行榜'],
    ['about', '软件与服务', '关于软件', '版本号、连的哪个后台、PS 插件和引擎的状态；报问题时复制诊断信息', '关于 版本 版本号 诊断 后台 更新 引擎状态 复制诊断'],
  ];
  const SETTINGS_TABS = Object.freeze(ROWS.map(([id, group, name, sub, keys]) => Object.freeze({ id, group, name, sub, keys })));

  let iconRenderer = null;

  const { el } = window.K4Dom;
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());
  const raf = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16));
  const collapse = (s) => String(s || '').replace(/\s+/g, ' ').trim();

  // ── search index: labels and hints read from the live page ───────────────────────
  const ITEM_SELECTOR = '.settings-field, .tgl, .settings-row, .nsl, .k4-check-row, .k4-setup-check, .settings-color, .settings-about-row, '
    + 'div.settings-section-title, summary, .settings-btn, .layout-section h4, .cache-settings-trash-title';
  const ITEM_EXCLUDE = '.assistant-message, .assistant-conversation, .cache-settings-item, .announce-box, .account-ledger, [data-account-ledger], .uisel-menu, .scs-results';
  const LABEL_SKIP = '.k4-help, select, option, .uisel-trigger, .uisel-menu, input, textarea, svg, .k4-icon, [data-icon]';

  function labelOf(node) {
    const special = node.matches('.nsl') ? node.querySelector('.nsl-name')
      : node.matches('.settings-about-row') ? node.querySelector('.settings-about-key')
        : node.matches('.settings-color') ? node.querySelector('.sc-name') : null;
    let text = '';
    if (special) text = special.textContent;
    else {
      const walk = (n) => {
        for (const c of n.childNodes) {
          if (c.nodeType === 3) text += c.nodeValue + ' ';
          else if (c.nodeType === 1 && !c.matches(LABEL_SKIP) && !(c !== node && c.matches(ITEM_SELECTOR))) walk(c);
        }
      };
      walk(node);
    }
    return collapse(text).replace(/[?？]$/, '').trim();
  }
  function hintOf(node) {
    const parts = [];
    const help = node.querySelector('.k4-help[data-help-text]')
      || (node.nextElementSibling && node.nextElementSibling.matches('.k4-help[data-help-text]') ? node.nextElementSibling : null);
    if (help) parts.push(help.getAttribute('data-help-text'));
    if (node.title) parts.push(node.title);
    node.querySelectorAll('input[placeholder], textarea[placeholder]').forEach((i) => parts.push(i.getAttribute('placeholder')));
    node.querySelectorAll('option').forEach((o) => parts.push(o.textContent));
    return collapse(parts.filter(Boolean).join(' ')).slice(0, 400);
  }
  const isHidden = (node, root) => {
    for (let n = node; n && n !== root; n = n.parentElement) if (n.hidden || n.getAttribute('aria-hidden') === 'true') return true;
    return false;
  };

  function create(options) {
    const o = options || {};
    const zone = o.zone;
    if (!zone) return null;
    const tabs = Array.isArray(o.tabs) ? o.tabs.slice() : [];
    const byId = new Map(tabs.map((t) => [t.id, t]));
    const host = o.host || {};
    const searchOpts = o.search && typeof o.search === 'object' ? o.search : null;
    const st = {
      open: false, anchor: tabs.length ? tabs[0].id : '', section: null, seq: 0, lockUntil: 0,
      disposer: null, holdSeq: 0, jumpSeq: 0,
      query: '', rows: [], cur: -1, timer: null,
    };
    let dom = null;
    let instanceIcon = null;

    function hostCall(name, ...args) {
      const fn = host[name];
      if (typeof fn !== 'function') return undefined;
      try { return fn(...args); } catch (e) { reportError(e); return undefined; }
    }
    function reportError(e) {
      if (typeof host.onError === 'function') { try { host.onError(e); return; } catch (_) { /* fall through */ } }
      console.error('[设置卡] ' + (e && e.message ? e.message : e));
    }
    function icon(name, size) {
      const fn = instanceIcon || iconRenderer;
      if (typeof fn !== 'function') return '';
      try { return String(fn(name, size) || ''); } catch (_) { return ''; }
    }

    // ── skeleton and rail ────────────────────────────────────────────────────────
    function mount() {
      zone.textContent = '';
      const main = el('div', 'sc-main' + (searchOpts ? ' has-search' : ''), zone);
      const search = searchOpts ? buildSearch(main) : {};
      const pages = el('div', 'sc-pages', main);
      const page = el('div', 'sc-page', pages);
      const body = el('div', 'sc-body', page);
      body.setAttribute('data-sc-body', '');
      const rail = el('div', 'sc-rail', zone);
      el('div', 'z-glow', rail);
      el('div', 'z-bright', rail);
      const railIn = el('div', 'rail-in', rail);
      const list = el('div', 'rail-list', railIn);
      const nodes = el('div', 'rail-nodes', list);
      nodes.setAttribute('role', 'tablist');
      nodes.setAttribute('aria-label', '设置目录');
      dom = Object.assign({ main, pages, body, rail, list, nodes }, search);
      drawRail();
      nodes.addEventListener('click', (e) => {
        const row = e.target.closest && e.target.closest('.scn');
        if (row && nodes.contains(row)) select(row.dataset.tab, 'click');
      });
      nodes.addEventListener('keydown', onRailKey);
      // The user's own wheel or pointer ends a hold at once, except on the rail and the box
      // (their own input must not cancel the jump they asked for).
      const release = (e) => {
        if (!zone.contains(e.target) || dom.rail.contains(e.target) || (dom.search && dom.search.contains(e.target))) return;
        st.holdSeq += 1;
        st.lockUntil = 0;
        const b = scrollerNow();
        if (b) delete b.dataset.scHold;
      };
      window.addEventListener('wheel', release, { capture: true, passive: true });
      window.addEventListener('pointerdown', release, { capture: true, passive: true });
      dom.release = release;
      zone.dataset.settingsTab = st.anchor;
    }

    function drawRail() {
      if (!dom) return;
      dom.nodes.textContent = '';
      let group = null;
      for (const t of tabs) {
        if (t.group && t.group !== group) el('div', 'rail-group', dom.nodes, t.group);
        group = t.group;
        const row = el('div', 'scn', dom.nodes);
        row.setAttribute('role', 'tab');
        row.tabIndex = 0;
        row.dataset.tab = t.id;
        row.title = t.sub ? t.name + '：' + t.sub : t.name;
        row.setAttribute('aria-selected', 'false');
        el('span', 'dot', row);
        el('span', 'tt', row, t.name);
      }
      markRail();
    }

    function markRail() {
      if (!dom) return;
      let selRow = null;
      dom.nodes.querySelectorAll('.scn').forEach((r) => {
        const on = r.dataset.tab === st.anchor;
        r.classList.toggle('sel', on);
        r.setAttribute('aria-selected', on ? 'true' : 'false');
        if (on) selRow = r;
      });
      if (!selRow) return;
      const list = dom.list;
      const lr = list.getBoundingClientRect();
      const rr = selRow.getBoundingClientRect();
      const top = rr.top - lr.top + list.scrollTop;
      const bottom = top + rr.height;
      const vis = list.clientHeight;
      if (top < list.scrollTop + 4) list.scrollTop = Math.max(0, top - 28);
      else if (bottom > list.scrollTop + vis - 4) list.scrollTop = bottom - vis + 28;
    }

    function onRailKey(e) {
      const rows = Array.from(dom.nodes.querySelectorAll('.scn'));
      const at = rows.indexOf(document.activeElement);
      if (at < 0) return;
      let next = -1;
      if (e.key === 'ArrowDown') next = (at + 1) % rows.length;
      else if (e.key === 'ArrowUp') next = (at - 1 + rows.length) % rows.length;
      else if (e.key === 'Home') next = 0;
      else if (e.key === 'End') next = rows.length - 1;
      else if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); select(rows[at].dataset.tab, 'click'); return; }
      if (next >= 0) { e.preventDefault(); rows[next].focus(); }
    }

    // ── page ─────────────────────────────────────────────────────────────────────
    function pageBlank() {
      if (!dom || !dom.pages.isConnected || !dom.pages.firstElementChild) return true;
      const body = dom.pages.querySelector('[data-sc-body]');
      return !body || !body.firstChild || !String(body.textContent).trim() && !body.firstElementChild;
    }
    function runDisposer() {
      const fn = st.disposer;
      st.disposer = null;
      if (typeof fn === 'function') { try { fn(); } catch (e) { reportError(e); } }
    }
    // The content scroller is the page body: the main page's wheel routing scrolls `.sc-body`.
    function scrollerNow() { return dom ? dom.pages.querySelector('[data-sc-body]') : null; }
    function drawPage() {
      if (!dom) mount();
      runDisposer();
      if (!dom.pages.firstElementChild) {
        const page = el('div', 'sc-page', dom.pages);
        el('div', 'sc-body', page).setAttribute('data-sc-body', '');
      }
      const body = scrollerNow();
      dom.body = body;
      body.textContent = '';
      if (!body._scSpy) {
        body._scSpy = () => spy();
        body.addEventListener('scroll', body._scSpy, { passive: true });
      }
      try {
        const r = typeof host.render === 'function' ? host.render(body, st.anchor, st.section) : undefined;
        st.disposer = typeof r === 'function' ? r : (r && typeof r.dispose === 'function' ? () => r.dispose() : null);
      } catch (e) { reportError(e); }
    }
    function replayGlow() {
      for (const cls of ['z-glow', 'z-bright']) {
        const g = zone.querySelector(':scope > .sc-rail > .' + cls);
        if (!g) continue;
        g.classList.remove('play');
        void g.offsetWidth;
        g.classList.add('play');
      }
    }

    function open(anchor, section) {
      if (!dom) mount();
      if (!st.open) {
        st.open = true;
        if (anchor && byId.has(anchor)) st.anchor = anchor;
        if (section !== undefined) st.section = section == null ? null : section;
        zone.dataset.settingsTab = st.anchor;
        drawPage();
        drawRail();
        replayGlow();
        scrollToAnchor(st.anchor, false);
        hostCall('onOpen', st.anchor);
        return;
      }
      if (pageBlank()) {
        if (anchor && byId.has(anchor)) st.anchor = anchor;
        if (section !== undefined) st.section = section == null ? null : section;
        zone.dataset.settingsTab = st.anchor;
        drawPage();
        drawRail();
        scrollToAnchor(st.anchor, false);
        return;
      }
      if (anchor) select(anchor, 'api', section);
    }

    function close() {
      hideResults();
      runDisposer();
      st.open = false;
      st.holdSeq += 1;
      hostCall('onClose');
    }

    function select(id, how, section) {
      if (!byId.has(id)) return false;
      if (pageBlank()) {
        st.anchor = id;
        if (section !== undefined) st.section = section;
        st.open = true;
        zone.dataset.settingsTab = id;
        drawPage();
        drawRail();
      }
      if (section !== undefined) st.section = section;
      window.dispatchEvent(new CustomEvent('lumivander:settings-navigate', { detail: { id, how } }));
      st.anchor = id;
      zone.dataset.settingsTab = id;
      markRail();
      hostCall('onSelect', id, how);
      scrollToAnchor(id, how !== 'api');
      return true;
    }

    function flip(dir) {
      const at = tabs.findIndex((t) => t.id === st.anchor);
      const next = at + (dir > 0 ? 1 : -1);
      if (at < 0 || next < 0 || next >= tabs.length) return false;
      return select(tabs[next].id, 'flip');
    }

    function sectionNode(id) {
      if (!dom) return null;
      return Array.from(dom.pages.querySelectorAll('[data-sec-anchor]')).find((n) => n.dataset.secAnchor === id) || null;
    }

    function scrollToAnchor(id, smooth) {
      if (!sectionNode(id)) return false;
      scrollToNode(() => sectionNode(id), smooth, DEFAULTS.sectionOffset);
      return true;
    }

    // Lazily mounted modules grow the page above the target while we scroll to it, so the
    // target is looked up and the position corrected on every frame until things settle.
    function scrollToNode(find, smooth, offset) {
      const scroller = scrollerNow();
      if (!scroller) return;
      const seq = ++st.holdSeq;
      const want = (n) => {
        const sr = scroller.getBoundingClientRect();
        const nr = n.getBoundingClientRect();
        const max = Math.max(0, scroller.scrollHeight - scroller.clientHeight);
        return Math.min(max, Math.max(0, scroller.scrollTop + (nr.top - sr.top - offset)));
      };
      const first = find();
      if (!first) return;
      const start = now();
      st.lockUntil = start + (smooth ? 700 : 200);
      const target = want(first);
      if (smooth && typeof scroller.scrollTo === 'function') scroller.scrollTo({ top: target, behavior: 'smooth' });
      else scroller.scrollTop = target;
      let settled = !smooth;
      let expected = scroller.scrollTop;
      let still = 0;
      let last = scroller.scrollTop;
      // While a hold owns the position, the page's slots must not shift it to keep a reading
      // position of their own (data-sc-hold).
      scroller.dataset.scHold = '1';
      const end = () => { if (st.holdSeq === seq || !scroller.dataset.scHold) delete scroller.dataset.scHold; };
      const releaseSoon = () => { st.lockUntil = now() + 60; end(); };
      const step = () => {
        if (seq !== st.holdSeq) return;
        const node = find();
        if (!scroller.isConnected || !node) { end(); return; }
        const t = now();
        if (t - start > 2500) { releaseSoon(); return; }
        const w = want(node);
        if (!settled) {
          if (Math.abs(scroller.scrollTop - last) < 0.5) still += 1; else still = 0;
          last = scroller.scrollTop;
          if (still >= 3 && t - start > 150) {
            if (Math.abs(scroller.scrollTop - w) > 2) scroller.scrollTop = w;
            settled = true;
            expected = scroller.scrollTop;
          }
        } else {
          if (Math.abs(scroller.scrollTop - expected) > 1) { releaseSoon(); return; }
          if (Math.abs(w - scroller.scrollTop) > 2) { scroller.scrollTop = w; expected = scroller.scrollTop; }
          else if (t - start > 600) { releaseSoon(); return; }
        }
        st.lockUntil = t + 200;
        raf(step);
      };
      raf(step);
    }

    function spy() {
      if (!dom || now() < st.lockUntil) return;
      const scroller = scrollerNow();
      if (!scroller) return;
      const secs = Array.from(scroller.querySelectorAll('[data-sec-anchor]')).filter((n) => byId.has(n.dataset.secAnchor));
      if (!secs.length) return;
      let current;
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2) current = secs[secs.length - 1];
      else {
        const top = scroller.getBoundingClientRect().top;
        current = secs[0];
        for (const s of secs) if (s.getBoundingClientRect().top - top <= DEFAULTS.spyTolerance) current = s;
      }
      const id = current.dataset.secAnchor;
      if (id === st.anchor) return;
      st.anchor = id;
      zone.dataset.settingsTab = id;
      markRail();
      hostCall('onSelect', id, 'scroll');
    }

    function invalidate() {
      runDisposer();
      if (dom) dom.pages.textContent = '';
      st.seq += 1;
      hideResults();
    }

    function reload() {
      if (!dom || !dom.pages.isConnected || !st.open) { runDisposer(); return; }
      st.open = true;
      const before = scrollerNow();
      const top = before ? before.scrollTop : 0;
      invalidate();
      drawPage();
      drawRail();
      const after = scrollerNow();
      if (after) after.scrollTop = top;
    }

    // ── search ───────────────────────────────────────────────────────────────────
    function buildSearch(main) {
      const box = el('div', 'sc-search', main);
      box.setAttribute('data-sc-search', '');
      const input = el('input', 'sc-search-input', box);
      input.type = 'search';
      input.setAttribute('data-sc-search-input', '');
      input.placeholder = searchOpts.placeholder || DEFAULTS.placeholder;
      input.setAttribute('aria-label', '搜索设置');
      input.autocomplete = 'off';
      const clear = el('button', 'sc-search-clear', box, '×');
      clear.type = 'button';
      clear.setAttribute('data-sc-search-clear', '');
      clear.setAttribute('aria-label', '清空搜索');
      const list = el('div', 'sc-search-results scs-results', box);
      list.setAttribute('data-sc-search-results', '');
      list.setAttribute('role', 'listbox');
      list.hidden = true;
      input.addEventListener('input', () => {
        if (st.timer) clearTimeout(st.timer);
        st.timer = setTimeout(() => { st.timer = null; runSearch(); }, DEFAULTS.debounceMs);
      });
      input.addEventListener('focus', () => { if (input.value) runSearch(); });
      input.addEventListener('keydown', onSearchKey);
      clear.addEventListener('click', () => { input.value = ''; runSearch(); input.focus(); });
      // The full pinyin table is of the main page's rest (kit/late-scripts.js): a query answered
      // before it ran knew only the initials and is answered again once it has, if the user is
      // still at it.
      const late = window.K4LateScripts;
      if (late && typeof late.restPending === 'function' && late.restPending()) {
        late.afterRest(() => {
          if (dom && dom.input === input && input.value && (!list.hidden || document.activeElement === input)) runSearch();
        });
      }
      list.addEventListener('pointerdown', (e) => e.preventDefault());
      list.addEventListener('mousedown', (e) => e.preventDefault());
      list.addEventListener('pointermove', (e) => {
        const row = e.target.closest && e.target.closest('.scs-row');
        if (row) setCurrent(Number(row.dataset.index));
      });
      list.addEventListener('click', (e) => {
        const row = e.target.closest && e.target.closest('.scs-row');
        if (row) jump(st.rows[Number(row.dataset.index)]);
      });
      document.addEventListener('pointerdown', (e) => { if (!box.contains(e.target)) hideResults(); }, true);
      return { search: box, input, results: list };
    }

    function scorer() {
      const f = searchOpts && searchOpts.fuzzy ? searchOpts.fuzzy : window.K4Fuzzy;
      return f && typeof f.search === 'function' && typeof f.norm === 'function' ? f : null;
    }

    function buildIndex() {
      const entries = tabs.map((t) => ({ kind: 'section', section: t.id, label: t.name, hint: collapse((t.sub || '') + ' ' + (t.keys || '')), group: t.group || '' }));
      if (!dom) return entries;
      for (const sec of dom.pages.querySelectorAll('[data-sec-anchor]')) {
        const tab = byId.get(sec.dataset.secAnchor);
        if (!tab) continue;
        const seen = new Set();
        for (const node of sec.querySelectorAll(ITEM_SELECTOR)) {
          if (node.closest(ITEM_EXCLUDE) || isHidden(node, sec)) continue;
          const label = labelOf(node);
          if (label.length < 2 || label.length > 48 || label === tab.name || seen.has(label)) continue;
          seen.add(label);
          entries.push({ kind: 'item', section: tab.id, label, hint: hintOf(node) });
        }
      }
      return entries;
    }

    function runSearch() {
      if (!dom || !dom.input) return;
      const f = scorer();
      const raw = dom.input.value;
      st.query = raw;
      if (!f || !f.norm(raw)) { hideResults(); return; }
      const hits = f.search(raw, buildIndex(), (e) => (e.kind === 'section'
        ? [[e.label, 1], [e.hint, 0.55], [e.group, 0.4]]
        : [[e.label, 1], [e.hint, 0.45]]), DEFAULTS.searchLimit);
      const groups = new Map();
      for (const h of hits) {
        const e = h.item;
        if (!groups.has(e.section)) {
          if (groups.size >= DEFAULTS.maxGroups) continue;
          groups.set(e.section, []);
        }
        if (e.kind === 'item') {
          const g = groups.get(e.section);
          if (g.length < DEFAULTS.maxItemsPerGroup) g.push(e);
        }
      }
      st.rows = [];
      const list = dom.results;
      list.textContent = '';
      if (!groups.size) {
        el('div', 'scs-empty', list, NO_HITS(raw.trim()));
      }
      for (const [sid, items] of groups) {
        const tab = byId.get(sid);
        const row = el('div', 'scs-row scs-section', list);
        row.setAttribute('role', 'option');
        row.dataset.index = String(st.rows.length);
        st.rows.push({ kind: 'section', section: sid, label: tab.name });
        if (tab.group) el('span', 'scs-path', row, tab.group + ' · ');
        el('b', 'scs-name', row, tab.name);
        if (tab.sub) el('small', 'scs-sub', row, tab.sub);
        for (const it of items) {
          const r = el('div', 'scs-row scs-item', list);
          r.setAttribute('role', 'option');
          r.dataset.index = String(st.rows.length);
          st.rows.push({ kind: 'item', section: sid, label: it.label });
          el('span', 'scs-label', r, it.label);
        }
      }
      list.hidden = false;
      list.scrollTop = 0;
      zone.classList.add('sc-searching');
      setCurrent(st.rows.length ? 0 : -1);
    }

    function hideResults() {
      if (st.timer) { clearTimeout(st.timer); st.timer = null; }
      if (!dom || !dom.results) return;
      dom.results.hidden = true;
      zone.classList.remove('sc-searching');
      st.cur = -1;
    }

    function setCurrent(i) {
      st.cur = i;
      if (!dom || !dom.results) return;
      const rows = dom.results.querySelectorAll('.scs-row');
      rows.forEach((r, k) => { r.classList.toggle('cur', k === i); r.setAttribute('aria-selected', k === i ? 'true' : 'false'); });
      const row = rows[i];
      if (!row) return;
      const lr = dom.results.getBoundingClientRect();
      const rr = row.getBoundingClientRect();
      if (rr.bottom > lr.bottom) dom.results.scrollTop += rr.bottom - lr.bottom + 4;
      else if (rr.top < lr.top) dom.results.scrollTop -= lr.top - rr.top + 4;
    }

    function onSearchKey(e) {
      const input = dom.input;
      const shown = !dom.results.hidden;
      if (e.key === 'ArrowDown') {
        e.preventDefault();
        if (!shown) { if (input.value) runSearch(); return; }
        if (st.rows.length) setCurrent(Math.min(st.rows.length - 1, st.cur + 1));
      } else if (e.key === 'ArrowUp') {
        e.preventDefault();
        if (shown && st.rows.length) setCurrent(Math.max(0, st.cur - 1));
      } else if (e.key === 'Enter') {
        e.preventDefault();
        if (st.timer) { clearTimeout(st.timer); st.timer = null; runSearch(); }
        const row = st.rows[st.cur >= 0 ? st.cur : 0];
        if (row) jump(row);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        if (input.value) { input.value = ''; hideResults(); } else input.blur();
      }
    }

    function flash(node, isSection) {
      if (!node) return;
      const target = isSection
        ? (node.querySelector('.settings-section-title') || node)
        : (node.closest('.settings-row, .settings-field, .tgl, .settings-section') || node);
      target.classList.remove('route-highlight');
      void target.offsetWidth;
      target.classList.add('route-highlight');
      setTimeout(() => target.classList.remove('route-highlight'), DEFAULTS.flashMs);
    }

    function findItem(sid, label) {
      const sec = sectionNode(sid);
      if (!sec) return null;
      for (const node of sec.querySelectorAll(ITEM_SELECTOR)) {
        if (!node.closest(ITEM_EXCLUDE) && labelOf(node) === label) return node;
      }
      return null;
    }

    function jump(row) {
      if (!row) return;
      hideResults();
      if (dom.input) dom.input.blur();
      const seq = ++st.jumpSeq;
      select(row.section, 'search');
      if (row.kind === 'section') { flash(sectionNode(row.section), true); return; }
      let tries = 0;
      const attempt = () => {
        if (seq !== st.jumpSeq) return;
        const node = findItem(row.section, row.label);
        if (!node) {
          if (++tries <= DEFAULTS.jumpRetries) setTimeout(attempt, DEFAULTS.jumpRetryMs);
          return;
        }
        hostCall('expandAncestors', node);
        scrollToNode(() => findItem(row.section, row.label), true, DEFAULTS.itemOffset);
        flash(node, false);
      };
      attempt();
    }

    const component = {
      mount, open, close, select, flip, scrollToAnchor, invalidate, reload,
      isOpen: () => st.open,
      currentTab: () => st.anchor,
      currentSection: () => st.section,
      get seq() { return st.seq; },
      tabs,
      iconRenderer(fn) { instanceIcon = typeof fn === 'function' ? fn : null; },
      icon,
      // For the search's own tests and the benchmark: the live index and the scorer's query.
      searchIndex: buildIndex,
    };
    return component;
  }

  window.K4SettingsCard = {
    create,
    setIconRenderer(fn) { iconRenderer = typeof fn === 'function' ? fn : null; },
    SETTINGS_TABS,
    NO_HITS,
  };
  window.SETTINGS_TABS = SETTINGS_TABS;
  window.SETTINGS_TABS_INDEX = Object.freeze(Object.fromEntries(SETTINGS_TABS.map((t) => [t.id, t])));
})();
