// card-registry — the one read-only table of the level-1 cards: which exist, in which stack
// order, how many levels each has, what its level-2 entries are called and which module
// renders it. The card manager audits itself against it, the L3 guard asks `hasDetail`, the
// wheel routing's hint light and the agent's map of the interface read it. Loading it has no
// side effects; the object and every table in it are frozen.
(function () {
  'use strict';

  function deepFreeze(value) {
    if (value && typeof value === 'object' && !Object.isFrozen(value)) {
      Object.freeze(value);
      for (const key of Object.keys(value)) deepFreeze(value[key]);
    }
    return value;
  }

  const zone = (i, name, sub, ico, slot) => ({ i, name, sub, ico, slot });

  const CARDS = [
    {
      id: 'generation', index: 0, name: '生成', footInfo: '提示词 · 参数 · 开始生成',
      levels: 'main-bigzone', status: 'partial',
      zones: [zone(0, '生成', '开始生成 · 参考图 · 结果', 'sparkles', 'all')],
      innerTabs: [
        { id: 'run', name: '开始生成', group: '本次生成' },
        { id: 'refs', name: '参考图', group: '本次生成' },
        { id: 'results', name: '生成结果', group: '本次生成' },
        { id: 'where', name: '相关设置', group: '去设置' },
      ],
      providers: ['K4GenerationPanel', 'ui-main 生成部分'],
      face: 'main page', detail: '没有三级：大二级由生成面板绘制', module: 'K4GenerationPanel',
      notes: ['卡面字段由主脚本 renderGenerationFields 绘制'],
    },
    {
      id: 'presets', index: 1, name: '预设', footInfo: '剪影 · 提示词',
      levels: 'main-zone', status: 'partial',
      zones: [zone(0, '预设列表', '按部位挑预设', 'person', 'list')],
      innerTabs: [],
      providers: ['PRESETUI', 'PRESETS'],
      face: null, detail: '三级由预设界面自己绘制（PRESETUI.fillDetail）', module: 'PRESETUI',
      notes: ['二级是一整条预设长列表，提示词框可以顶替它作二级'],
    },
    {
      id: 'settings', index: 2, name: '设置', footInfo: '账号 · 外观 · 存储',
      levels: 'main-bigzone', status: 'partial',
      zones: [zone(0, '设置', '一列到底 · 右边目录点哪滚到哪', 'keyhole', 'all')],
      // The sections are the settings card's own section list; it owns them.
      innerTabs: [],
      providers: ['K4SettingsCard', 'K4CardArchitecture.settings'],
      face: 'quick actions', detail: '没有三级：大二级是设置卡', module: 'K4SettingsCard',
      notes: ['主页面的分区表里还留着 4 个旧分区标签'],
      knownDrift: { field: 'zones', actualCount: 4, reason: '主页面 ZONE_SETS 仍保留 4 个旧的设置分区标签，设置卡本身只有一个大二级' },
    },
    {
      id: 'engines', index: 3, name: '外挂能力', footInfo: '档位 · 模型 · 能力开关',
      levels: 'main-bigzone', status: 'partial',
      zones: [zone(0, '外挂能力', '档位 · 模型 · 能力开关', 'bolt', 'all')],
      innerTabs: [
        { id: 'config', name: '配置信息', group: 'cpu' },
        { id: 'basic', name: '基础', group: 'cpu' },
        { id: 'expand', name: '拓展', group: 'gpu' },
        { id: 'high', name: '高性能', group: 'gpu' },
      ],
      providers: ['K4EnginesCore', 'K4EnginesCard', 'K4EngineStatus'],
      face: 'engines card module', detail: '没有三级：大二级是外挂能力卡', module: 'K4EnginesCore',
      notes: ['卡面由外挂能力卡模块绘制'],
    },
    {
      id: 'history', index: 4, name: '记录与恢复', footInfo: '任务 · 检查点 · 恢复到任务栏',
      levels: 'main-bigzone', status: 'done',
      zones: [zone(0, '记录与恢复', '任务 · 检查点 · 恢复到任务栏', 'scroll', 'all')],
      innerTabs: [],
      providers: ['K4RecordsCard', 'K4HistoryLibrary'],
      face: 'records face', detail: '没有三级：大二级是记录卡', module: 'K4RecordsCard',
      notes: ['卡面是记录卡自己的，从不用快捷操作'],
    },
    {
      id: 'projects', index: 5, name: '项目', footInfo: '项目 · 日程 · Eagle',
      levels: 'main-zone', status: 'shell',
      zones: [
        zone(0, '项目管理', '照片 · 进度 · 交付', 'package', 'projects'),
        zone(1, '本项目记录', '这单活的生成任务', 'scroll', 'records'),
        zone(2, '拍摄日程', '提醒 · 到点通知', 'scroll', 'schedule'),
        zone(3, 'Eagle 归档', '素材 · 标签 · 导入', 'image', 'eagle'),
      ],
      innerTabs: [],
      providers: ['K4ProjectSchedule', 'K4CardArchitecture.projects'],
      face: 'quick actions', detail: '三级由 K4CardArchitecture.projects 绘制', module: 'K4ProjectSchedule',
      notes: [],
    },
    {
      id: 'assistant', index: 6, name: '助手', footInfo: '直接开工 · 快捷指令 · 对话',
      levels: 'main-bigzone', status: 'partial',
      zones: [zone(0, '助手', '对话 · 开工 · 快捷指令', 'sparkles', 'all')],
      innerTabs: [
        { id: 'chat', name: '当前对话', group: '对话' },
        { id: 'history', name: '历史会话', group: '对话' },
        { id: 'task', name: '当前任务', group: '任务' },
        { id: 'results', name: '结果清单', group: '任务' },
        { id: 'model', name: '模型连接', group: '设置' },
        { id: 'perm', name: '权限恢复', group: '设置' },
        { id: 'probe', name: '能力自测', group: '设置' },
        { id: 'way', name: '工作方式', group: '设置' },
        { id: 'starts', name: '开工按钮', group: '设置' },
        { id: 'quick', name: '快捷指令', group: '设置' },
      ],
      providers: ['K4AgentZone', 'K4AgentService'],
      face: 'assistant zone module', detail: '没有三级：大二级是助手区', module: 'K4AgentZone',
      notes: ['卡面由快捷操作交给助手区模块'],
    },
    {
      id: 'debug', index: 7, name: '调试', footInfo: '运行状态 · 报错 · 日志',
      levels: 'main-zone', status: 'shell',
      zones: [
        zone(0, '运行诊断', '调试开关 · 性能 · 网络', 'bolt', 'runtime'),
        zone(1, '报错演示', 'L1 · L2 · L3 · L4', 'shield', 'errors'),
        zone(2, '日志', '桥接记录 · 清空 · 导出', 'scroll', 'logs'),
      ],
      innerTabs: [],
      providers: ['K4CardArchitecture.debug'],
      face: 'quick actions', detail: '三级由 K4CardArchitecture.debug 绘制', module: null,
      notes: [],
    },
    {
      id: 'feedback', index: 8, name: '问题反馈', footInfo: '写问题 · 贴截图 · 直接发到后台',
      levels: 'main-bigzone', status: 'done',
      zones: [zone(0, '问题反馈', '写问题 · 贴截图 · 发到后台', 'info', 'all')],
      innerTabs: [
        { id: 'write', name: '写下问题', group: '反馈' },
        { id: 'images', name: '截图', group: '反馈' },
        { id: 'diag', name: '诊断信息', group: '反馈' },
        { id: 'send', name: '发送', group: '发出去' },
      ],
      providers: ['K4Feedback'],
      face: 'own module', detail: '没有三级：大二级由反馈模块绘制', module: 'K4Feedback',
      notes: [],
    },
    {
      id: 'community', index: 9, name: '社区', footInfo: '谁在修图 · 排行榜 · 大家的分享',
      levels: 'main-bigzone', status: 'done',
      zones: [zone(0, '社区', '排行榜 · 热门分享 · 进社区网页', 'info', 'all')],
      innerTabs: [
        { id: 'rank', name: '修图排行榜', group: '热闹' },
        { id: 'hot', name: '热门分享', group: '分享' },
        { id: 'web', name: '进社区网页', group: '分享' },
      ],
      providers: ['K4Community'],
      face: 'own module', detail: '没有三级：大二级由社区模块绘制', module: 'K4Community',
      notes: [],
    },
    {
      id: 'midjourney', index: 10, name: 'Midjourney', footInfo: '写提示词 · 生成 · 原图自动存本机',
      levels: 'main-bigzone', status: 'partial',
      zones: [zone(0, 'Midjourney', '写提示词 · 生成 · 原图', 'sparkles', 'all')],
      innerTabs: [
        { id: 'prompt', name: '写提示词', group: '生成' },
        { id: 'results', name: '这次的结果', group: '生成' },
        { id: 'window', name: 'Midjourney 窗口', group: '连接' },
      ],
      providers: ['K4Midjourney'],
      face: 'own module', detail: '没有三级：大二级由 Midjourney 模块绘制', module: 'K4Midjourney',
      notes: [],
    },
    {
      id: 'teach', index: 11, name: '授课', footInfo: '上课发图 · 提问 · 老师在不在线',
      levels: 'main-bigzone', status: 'partial',
      zones: [zone(0, '授课', '上课发图 · 提问 · 答疑情况', 'info', 'all')],
      innerTabs: [
        { id: 'class', name: '上课发图', group: '上课' },
        { id: 'ask', name: '提问', group: '平时提问' },
        { id: 'mine', name: '我的提问', group: '平时提问' },
        { id: 'stats', name: '老师答疑情况', group: '平时提问' },
      ],
      providers: ['K4Teach'],
      face: 'own module', detail: '没有三级：大二级由授课模块绘制', module: 'K4Teach',
      notes: ['既不是学生也不是老师的账号看不到这张卡（角色隐藏，与用户自己的布局隐藏分开）'],
    },
  ];
  deepFreeze(CARDS);

  let idMap = null;
  let indexMap = null;

  const registry = {
    schema: 1,
    updated: '2026-12-16',
    wired: false,
    cards: CARDS,
    byId() {
      if (!idMap) {
        const map = {};
        for (const c of CARDS) map[c.id] = c;
        idMap = Object.freeze(map);
      }
      return idMap;
    },
    byIndex() {
      if (!indexMap) {
        const map = {};
        for (const c of CARDS) map[c.index] = c;
        indexMap = Object.freeze(map);
      }
      return indexMap;
    },
    bigZoneCards() { return CARDS.filter((c) => c.levels === 'main-bigzone'); },
    // The number of zone entries does not decide this: the settings card has one zone and
    // still no level 3.
    hasDetail(cardId) {
      const c = Object.prototype.hasOwnProperty.call(registry.byId(), cardId) ? registry.byId()[cardId] : null;
      return !!c && c.levels === 'main-zone';
    },
    ids() { return CARDS.slice().sort((a, b) => a.index - b.index).map((c) => c.id); },
    zoneNames(cardId) {
      const c = Object.prototype.hasOwnProperty.call(registry.byId(), cardId) ? registry.byId()[cardId] : null;
      return c ? c.zones.map((z) => z.name) : [];
    },
    providersOf(cardId) {
      const c = Object.prototype.hasOwnProperty.call(registry.byId(), cardId) ? registry.byId()[cardId] : null;
      return c ? c.providers.slice() : [];
    },
    statusSummary() {
      const out = { done: [], partial: [], shell: [] };
      for (const c of CARDS) if (out[c.status]) out[c.status].push(c.id);
      return out;
    },
  };

  window.K4CardRegistry = Object.freeze(registry);
})();
