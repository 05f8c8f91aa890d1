// A small read-only offline set of curated entries the assistant's help search reads together
// with the program's manual. Chat history, documents, caches, images and keys never enter it.
(function (root) {
  'use strict';

  const VERSION = 2;
  // The portrait entries are development examples of judging criteria, not the author's course
  // standard; only student callers that ask for drafts get them.
  const ENTRIES = [
    ['portrait.tone', '人像评判', '影调', ['影调', '曝光', '层次'], '先看直方图两端和脸部亮部是否溢出、暗部是否糊成一片；层次不够时用曲线分别拉开主体和背景的明暗，而不是整体提亮。'],
    ['portrait.color', '人像评判', '颜色', ['颜色', '肤色', '色差'], '先在额头、脸颊和脖子取样比较肤色是否一致、是否偏青偏品；有色差时用局部色彩平衡或曲线单独校正偏色区域。'],
    ['portrait.shadow', '人像评判', '投影', ['投影', '光线'], '看鼻影、下巴投影的方向和软硬是否与主光一致；不一致时先减淡错误的投影，再按主光方向补一层柔和的阴影。'],
    ['portrait.texture', '人像评判', '质感', ['质感', '皮肤', '纹理'], '放大看皮肤是否还保留毛孔和细纹，磨得像塑料就是过度；只去瑕疵和不均，用高低频分开处理，保留纹理层。'],
    ['portrait.expression', '人像评判', '表情与眼神', ['表情', '眼神'], '看两眼的视线是否落在同一点、眼神光是否自然、嘴角是否僵；视线跑偏时只做小幅液化或局部修正，不改变五官结构。'],
    ['portrait.hair', '人像评判', '毛发', ['毛发', '边缘'], '看发丝边缘是否有抠图硬边、杂乱飞发是否挡脸；保留自然的发丝走向，只清理挡住五官或破坏轮廓的碎发。'],
    ['portrait.motion', '人像评判', '动态', ['动态', '姿态', '构图'], '看肢体方向、衣摆和头发的动势是否一致，构图是否顺着动作留出空间；不一致时优先调整裁切和构图，再考虑液化。'],
    ['workflow.billing', '任务与费用', '平台算力', ['积分', '费用', '登录'], '平台算力需要登录并先扣积分；任务提交前显示预估费用、预计时间、预设、部位和次数。第三方自有 API 独立配置。'],
    ['workflow.agent', 'Agent 安全', '修改边界', ['Agent', '备份', '回滚'], 'Agent 修改软件前必须备份，完成后展示差异和恢复入口；默认拒绝缓存、PSD、用户图片、API Key 和其他应用目录。'],
    ['workflow.checkpoint', '检查点', '五分钟检查点', ['检查点', 'PNG', '画布'], '用户开启后，满足五分钟间隔的下一次生成前保存当前画布无压缩单图 PNG；不保存图层，也不把检查点混入生成链路。'],
  ].map(([id, topic, title, tags, body]) => {
    const portrait = id.startsWith('portrait.');
    return Object.freeze({ id, topic, title, tags: Object.freeze(tags), body, audience: portrait ? 'student' : 'public', status: portrait ? 'draft' : 'published', source: portrait ? 'development-example' : 'software-manual' });
  });

  const norm = (v) => String(v === undefined || v === null ? '' : v).trim().toLowerCase();
  const copy = (e) => Object.assign({}, e, { tags: e.tags.slice() });
  function permitted(e, options) {
    if (e.status !== 'draft') return true;
    const o = options && typeof options === 'object' ? options : {};
    return o.includeDrafts === true && Array.isArray(o.entitlements) && o.entitlements.includes('knowledge.student');
  }
  function entries(options) { return ENTRIES.filter((e) => permitted(e, options)).map(copy); }
  function search(query, options) {
    const o = options && typeof options === 'object' ? options : {};
    const q = norm(query);
    const topic = o.topic === undefined || o.topic === null || o.topic === '' ? null : norm(o.topic);
    const n = Number(o.limit);
    const limit = Number.isFinite(n) ? Math.min(50, Math.max(1, Math.floor(n))) : 20;
    return ENTRIES.filter((e) => permitted(e, o))
      .filter((e) => topic === null || norm(e.topic) === topic)
      .filter((e) => !q || [e.title, e.topic, e.body, ...e.tags].some((f) => norm(f).includes(q)))
      .slice(0, limit).map(copy);
  }
  function get(id, options) { const e = ENTRIES.find((x) => x.id === String(id)); return e && permitted(e, options) ? copy(e) : null; }
  function listTopics(options) { return [...new Set(entries(options).map((e) => e.topic))]; }

  const K4KnowledgeBase = { version: VERSION, search, get, listTopics, entries };
  root.K4KnowledgeBase = K4KnowledgeBase;
  if (typeof module === 'object' && module.exports) module.exports = K4KnowledgeBase;
})(typeof window !== 'undefined' ? window : globalThis);
