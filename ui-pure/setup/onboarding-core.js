/* K4OnboardingCore — the onboarding guide's rules and nothing else: its steps, the four
 * questions, the readiness rule that decides whether the user may finish, what to buy, which
 * cards to recommend, who counts as returning, when the guide must be shown, and the 32
 * everyday settings of the "使用习惯" step with their checks, plain-words lines and the
 * recommended values for this computer. No page elements, storage or requests: the main page
 * (the guide's host) and the setup window (its renderer) load the same file. */
(function (root) {
  'use strict';

  // Raised whenever a step is added or the questions change, so that everybody goes through
  // the guide again.
  const GUIDE_VERSION = 1;

  const freeze = (v) => {
    if (v && typeof v === 'object' && !Object.isFrozen(v)) {
      Object.freeze(v);
      for (const k of Object.keys(v)) freeze(v[k]);
    }
    return v;
  };
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const obj = (v) => (isObject(v) ? v : {});
  const num = (v) => {
    if (typeof v === 'number') return v;
    if (typeof v === 'string' && v.trim() !== '') return Number(v);
    return NaN;
  };

  const STEPS = freeze([
    { id: 'welcome', title: '欢迎' },
    { id: 'terms', title: '条款' },
    { id: 'survey', title: '你怎么出图' },
    { id: 'account', title: '账号' },
    { id: 'compute', title: '出图配置' },
    { id: 'buy', title: '去哪买' },
    { id: 'photoshop', title: 'Photoshop' },
    { id: 'habits', title: '使用习惯' },
    { id: 'cards', title: '要哪些卡片' },
    { id: 'tutorial', title: '新手教程' },
    { id: 'done', title: '完成' },
  ]);
  const STEP_IDS = freeze(STEPS.map((s) => s.id));

  // The option values are also what usage telemetry reports: they are fixed.
  const SURVEY = freeze([
    {
      id: 'banana', question: 'Banana / GPT 这类生图，你打算怎么用？', hint: '软件里改图、出图主要靠它。',
      options: [['have_key', '我已经有阿吉 / 墨墨 / GRS 的 Key'], ['buy_key', '还没有 Key，想买一个'], ['platform', '不想折腾 Key，充柳青禾的平台积分'], ['no', '暂时不用']],
    },
    {
      id: 'mj', question: '你会用 Midjourney 吗？', hint: 'MJ 卡用你自己的 MJ 账号，只在这台电脑上登录。',
      options: [['subscribed', '会，我有 MJ 订阅'], ['want', '想用，还没订阅'], ['no', '不用']],
    },
    {
      id: 'comfy_cloud', question: '考不考虑充平台积分，用我们云端的 ComfyUI 工作流？', hint: '软件里的云端预设（Forge / ComfyUI 工作流）跑在平台显卡上，按通用积分扣。',
      options: [['yes', '考虑'], ['unsure', '不确定，先看看'], ['no', '不用']],
    },
    {
      id: 'comfy_local', question: '要连你自己电脑上的 ComfyUI 吗？', hint: '不是出图的必需品。选了就帮你连好，并告诉你要装哪个节点。',
      options: [['yes', '要，我电脑上装了 ComfyUI'], ['no', '不用']],
    },
  ]);

  // The optional cards of the main window. Generation, presets and settings always show, the
  // debug card is hidden by default and the course card follows the user's role.
  const CARD_ITEMS = freeze([
    { id: 'midjourney', name: 'Midjourney', question: '会用 Midjourney 出图吗？', description: '在软件里写提示词、用你自己的 MJ 账号出图，原图自动存到本机。', recommend: 'show' },
    { id: 'assistant', name: '助手（柳青苗）', question: '会让柳青苗（Agent）帮你干活吗？', description: '帮你写提示词、看图提建议、直接动手操作 Photoshop。要接你自己的语言模型，或者用平台积分。', recommend: 'show' },
    { id: 'community', name: '社区', question: '要不要社区？', description: '同步云端预设、看大家的修图分享和排行榜、知道现在有多少人在一起修图。', recommend: 'show' },
    { id: 'projects', name: '项目', question: '要按项目管照片吗？', description: '按客户 / 项目管照片和交付进度、排拍摄日程到点提醒、归档到 Eagle。', recommend: 'show' },
    { id: 'history', name: '记录与恢复', question: '要回看生成记录、找回画布吗？', description: '每次生成的记录和花费、从检查点找回整张画布、把旧任务放回任务栏。', recommend: 'show' },
    { id: 'engines', name: '外挂能力', question: '要自己管抠像这些工具的档位吗？', description: '抠像、人体解析、指哪抠哪等工具用本机还是云端、下哪档模型。不管的话软件按推荐自动用，工具照样能用。', recommend: 'show' },
    { id: 'feedback', name: '问题反馈', question: '要在软件里直接给我们反馈问题吗？', description: '遇到问题直接写给我们，自动附截图和诊断信息，回得最快（建议留着）。', recommend: 'show' },
  ]);
  const CARD_IDS = freeze(CARD_ITEMS.map((c) => c.id));

  const SLOTS = freeze(['aji', 'momo', 'grs', 'other']);
  const SLOT_NAMES = freeze({ aji: '阿吉（AJI）', momo: '墨墨（MOMO）', grs: 'GRS（自己的 Key）', other: '自定义渠道' });

  // ── The questions and the rules on the answers ─────────────────────────────────────────
  function normalizeAnswers(raw) {
    const r = obj(raw);
    const out = {};
    for (const q of SURVEY) {
      const v = r[q.id];
      if (typeof v === 'string' && q.options.some(([value]) => value === v)) out[q.id] = v;
    }
    return out;
  }
  function surveyComplete(answers) {
    const a = normalizeAnswers(answers);
    return SURVEY.every((q) => a[q.id] !== undefined);
  }
  // The user chose to pay with the platform's points: the account step needs a login.
  function needsLogin(answers) {
    const a = normalizeAnswers(answers);
    return a.banana === 'platform' || a.comfy_cloud === 'yes';
  }
  function cardRecommend(answers) {
    const a = normalizeAnswers(answers);
    const out = {};
    for (const c of CARD_ITEMS) out[c.id] = c.recommend;
    if (a.mj === 'no') out.midjourney = 'hide';
    return out;
  }

  // ── Readiness: may the user finish? ───────────────────────────────────────────────────
  function readiness(input) {
    const i = obj(input);
    const p = isObject(i.points) ? i.points : null;
    const amount = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    const common = p ? amount(p.common) : 0;
    const banana = p ? amount(p.banana) : 0;
    const consent = i.consent === true;
    const signedIn = i.signedIn === true;
    const platform = signedIn && (common > 0 || banana > 0);
    const slots = obj(i.slots);
    const own = SLOTS.filter((s) => isObject(slots[s]) && slots[s].hasKey === true && slots[s].checked === true);
    // Points that could not be read (service down, offline) let a signed-in user in; points
    // that were read and are 0 do not.
    const unverified = !platform && !own.length && signedIn && !p && i.pointsUnreachable === true;
    const ok = consent && (platform || own.length > 0 || unverified);
    const route = platform && own.length ? 'both' : platform || unverified ? 'platform' : own.length ? 'own' : 'none';
    let missing = '';
    if (!consent) missing = '先同意使用条款。';
    else if (!ok) {
      if (signedIn && p && common === 0 && banana === 0) missing = '账号里还没有积分：去「去哪买」买一张卡密，在「出图配置」里兑换；或者填好自己的 Key 并检查连接。';
      else if (signedIn && !p) missing = '正在读账号积分…（读不到也会先放你进软件）；或者填好自己的 Key 并检查连接。';
      else missing = '还差一样能出图的东西：登录一个有积分的账号，或者在「出图配置」里填好阿吉 / 墨墨 / GRS 的 Key 并点「检查连接」通过。';
    }
    return { ok, platform, own, route, common, banana, missing, unverified };
  }

  // What the step "去哪买" marks as recommended.
  function purchaseNeeds(answers, ready) {
    const a = normalizeAnswers(answers);
    const r = obj(ready);
    const cards = [];
    if (a.banana === 'platform') cards.push('banana');
    if (a.comfy_cloud === 'yes' || a.comfy_cloud === 'unsure') cards.push('common');
    // A user with a working key is not sent to a provider.
    const providers = a.banana === 'buy_key' && !(Array.isArray(r.own) && r.own.length > 0);
    const mj = a.mj === 'want';
    const node = a.comfy_local === 'yes';
    return { cards, providers, mj, node, any: cards.length > 0 || providers || mj || node };
  }

  function isReturning(signals) {
    const s = obj(signals);
    return ['setupFinishedAt', 'consentReceipt', 'tutorialProgress', 'accountSettings'].some((k) => !!s[k]);
  }

  function required(record) {
    const r = obj(record);
    if (!r.finishedAt) return true;
    return num(r.guideVersion) !== GUIDE_VERSION;
  }

  function durBucket(ms) {
    let n = Number(ms);
    if (!Number.isFinite(n) || n < 0) n = 0;
    const min = 60000;
    if (n < min) return '<1min';
    if (n < 3 * min) return '1-3min';
    if (n < 10 * min) return '3-10min';
    if (n < 30 * min) return '10-30min';
    return '30min+';
  }

  // ── The everyday settings of "使用习惯" ────────────────────────────────────────────────
  const bool = (key, label, hint) => ({ key, label, type: 'bool', hint });
  const HABIT_GROUPS = freeze([
    {
      id: 'look', title: '外观', note: '改了马上在这个窗口里能看到效果。',
      items: [
        { key: 'uiScale', label: '界面大小', type: 'range', special: 'scale', min: 70, max: 150, step: 5, suffix: '%', hint: '笔记本屏幕放不下就调小。' },
        { key: 'themeAccent', label: '主题色', type: 'color', store: 'string', presets: [['', '默认'], ['#4f8cff', '蓝'], ['#22c55e', '绿'], ['#f59e0b', '橙'], ['#ec4899', '粉'], ['#a855f7', '紫']] },
        { key: 'opacity', label: '界面不透明度', type: 'range', store: 'string', min: 35, max: 100, step: 1, suffix: '%' },
        { key: 'blur', label: '毛玻璃强度', type: 'range', store: 'string', min: 0, max: 60, step: 1, suffix: 'px' },
        bool('reduceMotion', '减少动画', '看动画会晕、或者电脑偏慢就打开。'),
        bool('smoothMode', '流畅模式（关毛玻璃 + 关动画）', '电脑卡的时候打开。'),
        bool('topmostFollowPs', '只在用 Photoshop 时压在最前面', '关掉 = 一直压在所有窗口最前面。'),
      ],
    },
    {
      id: 'output', title: '出图与传回',
      items: [
        { key: 'maxResolution', label: 'AI 出图尺寸', type: 'enum', store: 'string', options: [['1K', '1K'], ['2K', '2K（推荐）'], ['4K', '4K']] },
        { key: 'captureMaxEdge', label: '发给 AI 的图多大', type: 'enum', store: 'string', options: [['1024', '1024'], ['1536', '1536'], ['2048', '2048（推荐）'], ['3072', '3072'], ['4096', '4096（多数服务会拒收）']] },
        bool('autoReturn', '出完图自动贴回 Photoshop'),
        { key: 'layerType', label: '贴回成什么图层', type: 'enum', store: 'string', options: [['smartObject', '智能对象'], ['normal', '普通图层']] },
        bool('autoGroup', '贴回的图自动编组', '划缩略图时 PS 跟着切，要靠它。'),
        { key: 'returnGroupColor', label: '编组的标注颜色', type: 'enum', store: 'string', options: 'runtime' },
        bool('returnFeather', '贴回时边缘羽化（看不出接缝）'),
        { key: 'colorMatchMode', label: '校色', type: 'enum', store: 'string', options: [['off', '不校色（推荐）'], ['global', '全局'], ['precise', '精准'], ['hybrid', '混合']] },
        bool('refSquarePad', '带参考图时自动补成正方形'),
        bool('autoFullCanvas', '没画选区时用整张画布'),
      ],
    },
    {
      id: 'remind', title: '提醒',
      items: [
        bool('soundEnabled', '出完图响一声'),
        { key: 'soundSuccess', label: '成功的音效', type: 'enum', store: 'string', options: 'runtime' },
        { key: 'soundVolume', label: '音量', type: 'range', store: 'string', min: 0, max: 100, step: 5, suffix: '%' },
        { key: 'lowBalanceUSD', label: '自己 Key 的余额低于多少提醒我（元，0 = 不提醒）', type: 'number', store: 'number', min: 0, max: 100000, step: 1 },
      ],
    },
    {
      id: 'keys', title: '快捷键', note: '默认都没有。点框子、按下组合键就录好；按退格清掉。在 PS 里按也有效。',
      items: [
        { key: 'generationShortcut', label: '开始生成', type: 'shortcut', store: 'string' },
        { key: 'referenceShortcut', label: '加参考图', type: 'shortcut', store: 'string' },
        { key: 'collapseShortcut', label: '一键收起 / 展开', type: 'shortcut', store: 'string' },
        { key: 'providerShortcut', label: '换下一家渠道', type: 'shortcut', store: 'string' },
      ],
    },
    {
      id: 'storage', title: '存储',
      items: [
        { key: 'cacheCapacityGB', label: '生成的图最多占多大硬盘（GB）', type: 'number', store: 'number', min: 1, max: 1024, step: 1 },
        bool('checkpointEnabled', '定时备份整张画布（出事能找回）'),
        { key: 'checkpointIntervalMin', label: '多久备份一次（分钟）', type: 'number', store: 'number', min: 1, max: 60, step: 1 },
      ],
    },
    {
      id: 'operate', title: '操作手感',
      items: [
        bool('hoverOpensPreview', '鼠标移到缩略图上自动弹大图'),
        { key: 'presetFlipNotches', label: '预设列表滚到底再滚几格翻页', type: 'range', store: 'string', min: 2, max: 30, step: 1, suffix: ' 格' },
        bool('zonePinEnabled', '二级面板右上角显示图钉'),
      ],
    },
    {
      id: 'privacy', title: '隐私',
      items: [
        { key: 'telemetry', label: '发送使用与报错信息', type: 'bool', special: 'telemetry', hint: '用来定位问题。不发图片、提示词、Key。完整清单在「设置 → 关于软件」。' },
      ],
    },
  ].map((g) => Object.assign({}, g, { items: g.items.map((it) => {
    const out = {};
    for (const [k, v] of Object.entries(it)) if (v !== undefined) out[k] = v;
    return out;
  }) })));
  const HABITS = freeze(Object.fromEntries(HABIT_GROUPS.flatMap((g) => g.items.map((it) => [it.key, it]))));

  function invalid(message) {
    const e = new Error(message);
    e.code = 'ONBOARDING_HABIT_INVALID';
    return e;
  }

  // ── Shortcut texts ────────────────────────────────────────────────────────────────────
  const MOD_ALIASES = ['mod', 'control', 'ctrl', 'command', 'cmd', 'meta', 'ctrl/cmd'];
  function shortcutParts(value) {
    const parts = [];
    for (const raw of text(value).toLowerCase().split('+')) {
      const t = raw.trim();
      // A part that is nothing but spaces is the space bar.
      if (!t) { if (raw.length) parts.push('space'); continue; }
      if (MOD_ALIASES.includes(t)) parts.push('mod');
      else if (t === 'return') parts.push('enter');
      else parts.push(t);
    }
    const has = (m) => parts.includes(m);
    const key = parts.find((p) => p !== 'mod' && p !== 'alt' && p !== 'shift');
    return ['mod', 'alt', 'shift'].filter(has).concat(key === undefined ? [] : [key]);
  }
  function normalizeShortcut(value) { return shortcutParts(value).join('+'); }
  const SHORTCUT_LABELS = { mod: 'Ctrl', alt: 'Alt', shift: 'Shift', enter: 'Enter', space: 'Space' };
  function formatShortcut(value) {
    return shortcutParts(value).map((p) => SHORTCUT_LABELS[p] || p.toUpperCase()).join('+');
  }

  // ── Validation ────────────────────────────────────────────────────────────────────────
  function optionsOf(item, runtimeOptions) {
    if (item.options !== 'runtime') return Array.isArray(item.options) ? item.options : [];
    const list = obj(runtimeOptions)[item.key];
    return Array.isArray(list) ? list.filter((o) => Array.isArray(o) && o.length >= 1) : [];
  }
  const stored = (item, v) => (item.store === 'string' ? String(v) : item.store === 'number' ? Number(v) : v);

  function validateHabit(key, value, runtimeOptions) {
    const item = Object.prototype.hasOwnProperty.call(HABITS, text(key)) ? HABITS[text(key)] : null;
    if (!item) throw invalid('引导里不能改这一项：' + text(key).slice(0, 40));
    const label = item.label;
    switch (item.type) {
      case 'bool':
        if (typeof value !== 'boolean') throw invalid(label + '：只能是开或关');
        return value;
      case 'range':
      case 'number': {
        const n = num(value);
        if (!Number.isFinite(n) || n < item.min || n > item.max) throw invalid(label + '：要在 ' + item.min + ' 到 ' + item.max + ' 之间');
        const step = Number(item.step) > 0 ? Number(item.step) : 1;
        let v = Math.round(n / step) * step;
        v = Math.round(v * 1e4) / 1e4;
        v = Math.min(item.max, Math.max(item.min, v));
        return item.store === 'string' ? String(v) : v;
      }
      case 'enum': {
        const v = typeof value === 'number' || typeof value === 'string' ? String(value) : null;
        if (v === null || !optionsOf(item, runtimeOptions).some((o) => String(o[0]) === v)) throw invalid(label + '：不认识的选项');
        return stored(item, v);
      }
      case 'color': {
        if (value === '') return '';
        if (typeof value !== 'string' || !/^#[0-9a-fA-F]{6}$/.test(value)) throw invalid(label + '：颜色要是 #RRGGBB');
        return value.toLowerCase();
      }
      case 'shortcut': {
        if (typeof value !== 'string') throw invalid(label + '：这个组合键用不了');
        const v = normalizeShortcut(value);
        if (!v) return '';
        if (!/^(mod\+)?(alt\+)?(shift\+)?[a-z0-9]+$/.test(v) || /(^|\+)(mod|alt|shift)$/.test(v)) throw invalid(label + '：这个组合键用不了');
        // A bare letter would steal typing; function keys stand alone.
        if (!/^(mod|alt)\+/.test(v) && !/^f\d{1,2}$/.test(v.replace(/^shift\+/, ''))) throw invalid(label + '：要带 Ctrl 或 Alt（单个字母会抢掉打字）');
        return v;
      }
      default:
        throw invalid('未知的设置类型');
    }
  }

  // ── Plain words ───────────────────────────────────────────────────────────────────────
  const onOff = (on, off) => (v) => (v === true ? on : v === false ? off : '');
  const numeric = (fn) => (v) => { const n = num(v); return Number.isFinite(n) ? fn(n) : ''; };
  const shortcutLine = (v) => (text(v) ? '按 ' + formatShortcut(v) + ' 就行（在 Photoshop 里按也有效）' : '没设，只能点按钮');
  const EXPLAIN = {
    uiScale: numeric((n) => '整个软件按 ' + n + '% 显示' + (n < 100 ? '：字和卡片变小，笔记本屏幕放得下' : n > 100 ? '：字和卡片变大，看着轻松，但更占地方' : '，跟系统一样')),
    themeAccent: (v) => (text(v) ? '按钮、滑条、进度条、选中的地方都换成这个颜色' : '用默认主题色'),
    opacity: numeric((n) => (n >= 100 ? '卡片完全不透明，后面的 Photoshop 被挡住' : '卡片 ' + n + '% 不透明，能隐约看到后面的 Photoshop（越低越透，字越难看清）')),
    blur: numeric((n) => (n === 0 ? '卡片后面不模糊，透出来的东西看得清' : '卡片后面模糊 ' + n + 'px，像磨砂玻璃（越大越糊，也越吃显卡）')),
    reduceMotion: onOff('展开、切换一下就到，没有过渡动画', '展开、切换有过渡动画'),
    smoothMode: onOff('毛玻璃和动画全关，老电脑也不卡（上面毛玻璃、动画两项暂时不起作用）', '毛玻璃和动画按上面的设置来'),
    topmostFollowPs: onOff('用 Photoshop 或点软件时它在最前面；切到微信、浏览器就退到后面', '一直压在所有窗口最前面（会挡住别的软件）'),
    maxResolution: (v) => {
      const tail = { '1K': '快、省钱，适合试方向', '2K': '清晰度和速度最平衡', '4K': '最清楚，但慢，有的渠道按张更贵' }[text(v)];
      return tail ? 'AI 出 ' + text(v) + ' 的图：' + tail : '';
    },
    captureMaxEdge: numeric((n) => '从 Photoshop 抓图时，长边缩到 ' + n + ' 像素再发给 AI'
      + (n >= 4096 ? '：图太大，多数服务会直接拒收' : n <= 1024 ? '：发得快，但细节少' : n >= 3072 ? '：细节多，发得慢，个别服务会拒收' : '')),
    autoReturn: onOff('出完图直接贴进 Photoshop 当前文档', '出完图先放在任务卡里，你挑好点「传回」才贴进 Photoshop'),
    layerType: (v) => (text(v) === 'smartObject' ? '贴回成智能对象：能无损缩放变形，文件稍大' : '贴回成普通图层：文件小，缩放会损失画质'),
    autoGroup: onOff('每次贴回的图自动放进一个组；划缩略图时 Photoshop 跟着切到那张', '贴回的图散放在图层面板里，划缩略图 Photoshop 不跟着切'),
    returnGroupColor: (v) => (!text(v) || text(v) === 'none' ? '组不加颜色标记' : '组在图层面板里标上颜色，一眼就能找到'),
    returnFeather: onOff('贴回的图边缘往里收一点、虚一点，跟原图之间看不出接缝', '贴回的图是硬边，选区边界可能看得出来'),
    colorMatchMode: (v) => ({
      off: '保持 AI 原本的颜色；想校色时在任务卡的小眼睛里点',
      global: '整张图按原图颜色配平；AI 大改内容时整体颜色会被带偏',
      precise: '按位置把原图颜色换回来；AI 改过的地方可能出鬼影',
      hybrid: '只校内容没变的地方；保守，最不容易出鬼影',
    }[text(v)] || ''),
    refSquarePad: onOff('带参考图时，原图和参考图都补成正方形再发，回来裁回原尺寸（比例更稳）', '带参考图时按原尺寸发'),
    autoFullCanvas: onOff('没画选区时直接用整张画布', '没画选区时先提醒你框一块'),
    soundEnabled: onOff('出完图响一声', '出完图不出声'),
    soundSuccess: (v) => (text(v) ? '成功时放「' + text(v) + '」' : ''),
    soundVolume: numeric((n) => '音量 ' + n + '%'),
    lowBalanceUSD: numeric((n) => (n > 0 ? '自己 Key 的余额低于 ¥' + n + ' 时提醒你一次' : '不提醒余额')),
    generationShortcut: shortcutLine,
    referenceShortcut: shortcutLine,
    collapseShortcut: shortcutLine,
    providerShortcut: shortcutLine,
    cacheCapacityGB: numeric((n) => '生成的图最多占 ' + n + 'G 硬盘，超了先清最旧的检查点（原图和结果不删）'),
    checkpointEnabled: onOff('定时把整张画布存一份，出事能找回（会占硬盘）', '不自动备份画布'),
    checkpointIntervalMin: numeric((n) => '真有生成时，最多每 ' + n + ' 分钟备份一次'),
    hoverOpensPreview: onOff('鼠标移到缩略图上就弹大图', '点一下缩略图才弹大图'),
    presetFlipNotches: numeric((n) => '预设列表滚到底后再滚 ' + n + ' 格才翻到下一张卡（越大越不容易误翻）'),
    zonePinEnabled: onOff('二级面板右上角有图钉，钉住后鼠标移开也不收', '不显示图钉，鼠标移开二级面板就收起'),
    telemetry: onOff('发送使用和报错信息，帮我们定位问题（不发图、提示词、Key）', '什么都不发'),
  };
  function explain(key, value) {
    const fn = Object.prototype.hasOwnProperty.call(EXPLAIN, text(key)) ? EXPLAIN[text(key)] : null;
    if (!fn) return '';
    try { return fn(value) || ''; } catch (_) { return ''; }
  }

  // ── Recommended settings for this computer ────────────────────────────────────────────
  // The factory settings with three adjustments: a short screen, no graphics card worth the
  // blur, little free disk.
  function smartHabits(defaults, machine) {
    const d = obj(defaults);
    const m = obj(machine);
    const values = {};
    const why = {};
    for (const item of Object.values(HABITS)) {
      if (item.special) continue;
      const v = d[item.key];
      if (v !== undefined && v !== null && v !== '') values[item.key] = isObject(v) || Array.isArray(v) ? JSON.parse(JSON.stringify(v)) : v;
    }
    values.uiScale = 100;
    values.telemetry = true;
    const h = num(m.screenHeight);
    if (h > 0 && h < 800) { values.uiScale = 80; why.uiScale = '主屏幕偏矮（' + h + ' 像素高），调小才放得下'; }
    else if (h >= 800 && h < 950) { values.uiScale = 90; why.uiScale = '主屏幕偏矮（' + h + ' 像素高），调小一档更舒服'; }
    if (m.gpuKnown === true && m.discreteGpu !== true) { values.smoothMode = true; why.smoothMode = '没读到独立显卡，关掉毛玻璃和动画更顺'; }
    const f = num(m.diskFreeGB);
    if (f > 0 && f < 60 && num(values.cacheCapacityGB) > 10) { values.cacheCapacityGB = 10; why.cacheCapacityGB = '硬盘只剩 ' + f + 'G'; }
    return { values, why };
  }

  // Compared as text, so 20 and "20" are the same value.
  function smartDiff(current, smart) {
    const c = obj(current);
    const s = isObject(smart) && isObject(smart.values) ? smart.values : obj(smart);
    const asText = (v) => (v === undefined || v === null ? '' : String(v));
    return Object.keys(s).filter((k) => asText(c[k]) !== asText(s[k]));
  }

  root.K4OnboardingCore = Object.freeze({
    GUIDE_VERSION, STEPS, STEP_IDS, SURVEY, CARD_ITEMS, CARD_IDS, SLOTS, SLOT_NAMES,
    normalizeAnswers, surveyComplete, needsLogin, cardRecommend, readiness, purchaseNeeds, isReturning, required, durBucket,
    HABIT_GROUPS, HABITS, validateHabit, normalizeShortcut, formatShortcut, explain, smartHabits, smartDiff,
  });
})(typeof window !== 'undefined' ? window : globalThis);
