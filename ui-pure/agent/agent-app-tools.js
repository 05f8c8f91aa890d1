// The assistant's view of the program itself: the software map, the settings it may read and
// write, and measured summaries. Keys, passwords and every address a stored key could be sent to
// stay out of its reach, whatever the host's own block list says.
(function (root) {
  'use strict';

  const HOW_TO = [
    ['软件现场（版本、登录、PS 和引擎连没连、最近的报错和日志、公告）', 'app_status'],
    ['软件出了问题怎么办（报错、错误码、连不上、装不上、账号积分）', 'support_kb_search 查官网同一份排障知识库'],
    ['把界面切到某张卡、某一节，或者打开某个工具让用户接着操作', 'app_open'],
    ['设置（设置页上的每一项）', 'settings_read 看 / settings_write 改'],
    ['账号、积分余额、积分流水', 'account_info'],
    ['用哪家生图、哪个模型、尺寸比例张数、提示词、预设、开源模型模式、价目表', 'generation_options 看 / generation_setup 改'],
    ['这次生成带的参考图', 'generation_refs'],
    ['真的出图（要花钱）', 'generation_prepare → generation_execute'],
    ['任务栏（每个任务的状态、出错原因、传回 PS、取消）', 'tasks_list 看 / task_action 做'],
    ['记录与恢复（历史任务、检查点）', 'records_search 查 / records_action 做'],
    ['抠像、人体解析', 'tool_run'],
    ['AI 修图痕迹检测', 'trace_check'],
    ['量画面的亮度、过曝、偏色、饱和度（示波器）', 'image_stats'],
    ['网络连不上、生图服务通不通', 'network_check'],
    ['预设（查 / 读 / 存 / 改 / 删 / 恢复）', 'preset_list / preset_read 查读；preset_categories 看分组；preset_save 存新的；preset_update 改名·改内容·挪分组；preset_delete 删（进最近删除）；preset_trash 恢复 / 退回改动'],
    ['写图像提示词（banana / gpt image / 开源模型 / Midjourney）', 'prompt_guide 拿规则 → prompt_check 自查'],
    ['Midjourney 卡（写好的 MJ 提示词放进输入框 / 开始画 / 看进度）', 'mj_prompt 放进去 → mj_generate 开始画（扣用户自己的 MJ 额度）→ mj_status 看 → mj_transfer 传回 PS（铺满当前文档）'],
    ['用户以前是怎么修的（常用预设、出图后手工补的步骤）', 'workflow_history'],
    ['批量导出 / 曲线校色 / 自己画蒙版', 'ps_export_all / ps_curves / mask_paint'],
    ['其余要在界面上调参数的工具（DLSS、校色、调色、场景、半合成、灯光、3D 镜头、辉光、指哪抠哪、分块、批处理…）', 'app_open 打开那个工具，告诉用户在哪调'],
  ].map(([feature, tools]) => ({ feature, tools }));

  const TOOL_KINDS = ['matting', 'segment'];

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const cut = (s, n) => Array.from(text(s)).slice(0, n).join('');
  const round1 = (n) => Math.round(n * 10) / 10;

  // Where a stored key is sent: changing it would hand the key to whoever listens there.
  const isAddressKey = (key) => key === 'backendUrl' || /(Url|Endpoint)$/.test(key);

  function settingRows(meta, values, sections) {
    const v = isObject(values) ? values : {};
    const s = isObject(sections) ? sections : {};
    return (Array.isArray(meta) ? meta : []).filter((m) => isObject(m) && text(m.key) && m.type !== 'password').map((m) => {
      const r = isObject(m.range) ? m.range : null;
      return {
        key: m.key,
        label: text(m.label) || m.key,
        type: text(m.type) || 'text',
        value: v[m.key] === undefined || v[m.key] === null ? '' : v[m.key],
        options: (Array.isArray(m.options) ? m.options : []).map((o) => (Array.isArray(o) ? { value: text(o[0]), label: text(o[1] === undefined ? o[0] : o[1]) } : { value: text(o), label: text(o) })),
        range: r ? { min: r.min, max: r.max, step: r.step, suffix: text(r.suffix) } : undefined,
        section: s[m.key] === undefined ? undefined : s[m.key],
      };
    });
  }

  const invalid = (message) => ({ ok: false, code: 'SETTING_VALUE_INVALID', message });

  // One value against its registered setting: {ok true, value (as stored)} or {ok false, code, message}.
  function checkSetting(key, value, meta, blocked) {
    const k = text(key);
    const list = Array.isArray(meta) ? meta : [];
    const m = list.find((x) => isObject(x) && x.key === k);
    const blockedKeys = Array.isArray(blocked) ? blocked.map(text) : [];
    if (blockedKeys.includes(k) || isAddressKey(k) || (m && m.type === 'url')) return { ok: false, code: 'SETTING_BLOCKED', message: k + '：这一项不让柳青苗改（Key、密码、后端地址这类）' };
    if (!m) return { ok: false, code: 'SETTING_UNKNOWN', message: k + '：设置里没有这一项（只认 settings_read 列出来的 key）' };
    if (m.type === 'password') return { ok: false, code: 'SETTING_BLOCKED', message: k + '：Key / 密码类不让柳青苗碰' };
    const named = k + '（' + (text(m.label) || k) + '）';
    const type = text(m.type) || 'text';
    if (type === 'checkbox') {
      if (value === true || value === 'true') return { ok: true, value: true };
      if (value === false || value === 'false') return { ok: true, value: false };
      return invalid(named + '是开关，只能填 true / false');
    }
    if (type === 'select') {
      const opts = (Array.isArray(m.options) ? m.options : []).map((o) => text(Array.isArray(o) ? o[0] : o));
      const i = opts.indexOf(text(value));
      if (i < 0 || (typeof value !== 'string' && typeof value !== 'number' && typeof value !== 'boolean')) return invalid(named + '只能选这几个：' + opts.join(' / '));
      const raw = Array.isArray(m.options[i]) ? m.options[i][0] : m.options[i];
      return { ok: true, value: raw };
    }
    if (type === 'number') {
      const t = typeof value === 'number' || typeof value === 'string' ? text(value).trim() : '';
      const n = Number(t);
      if (!t || !Number.isFinite(n)) return invalid(named + '要填数字');
      const r = isObject(m.range) ? m.range : null;
      if (r && ((Number.isFinite(r.min) && n < r.min) || (Number.isFinite(r.max) && n > r.max))) return invalid(named + '只能在 ' + r.min + '～' + r.max + ' 之间');
      return { ok: true, value: String(n) };
    }
    if (type === 'color') {
      const t = text(value).trim();
      if (t && !/^#[0-9a-fA-F]{6}$/.test(t)) return invalid(named + '要填 #rrggbb 这种颜色，空着 = 用默认');
      return { ok: true, value: t.toLowerCase() };
    }
    if (value !== null && typeof value === 'object') return invalid(k + '：要填文字');
    const t = text(value).trim();
    if (t.length > 500) return invalid(k + '：太长了');
    return { ok: true, value: t };
  }

  // The whole batch is checked before anything is written: one problem rejects it all.
  function planSettings(changes, meta, values, blocked) {
    if (!isObject(changes) || !Object.keys(changes).length) return { ok: false, code: 'SETTING_EMPTY', message: 'changes 是空的' };
    const keys = Object.keys(changes);
    if (keys.length > 20) return { ok: false, code: 'SETTING_TOO_MANY', message: '一次最多改 20 项' };
    const current = isObject(values) ? values : {};
    const problems = [];
    const writes = {};
    const unchanged = [];
    for (const key of keys) {
      const c = checkSetting(key, changes[key], meta, blocked);
      if (!c.ok) { problems.push(c); continue; }
      const now = current[key] === undefined || current[key] === null ? '' : current[key];
      if (text(now) === text(c.value)) unchanged.push(key);
      else writes[key] = c.value;
    }
    if (problems.length) return { ok: false, code: 'SETTING_REJECTED', message: '一项都没改：\n' + problems.map((p) => p.message).join('\n'), problems };
    return { ok: true, writes, unchanged };
  }

  function channels(h) {
    if (Array.isArray(h) && h.length >= 4) return { r: h[0], g: h[1], b: h[2], l: h[3] };
    if (isObject(h)) return { r: h.r || h.red, g: h.g || h.green, b: h.b || h.blue, l: h.l || h.luma || h.luminance || h.y };
    return null;
  }
  const bins = (a) => (Array.isArray(a) || ArrayBuffer.isView(a) ? Array.from({ length: 256 }, (_, i) => Number(a[i]) || 0) : null);
  const sum = (a, from = 0, to = 255) => { let s = 0; for (let i = from; i <= to; i += 1) s += a[i]; return s; };
  const meanOf = (a) => { const t = sum(a); let s = 0; for (let i = 0; i < 256; i += 1) s += i * a[i]; return t ? s / t : 0; };
  function quantile(a, q) {
    const goal = q * sum(a);
    let c = 0;
    for (let i = 0; i < 256; i += 1) { c += a[i]; if (c >= goal && c > 0) return i; }
    return 255;
  }

  const HOW_TO_READ = '亮度 0～255；clipped 是死黑 / 死白占画面的百分比；averageSaturation 是平均饱和度（0 = 灰，越大越艳）；castCb / castCr 偏离 0 越多越偏色。这些是量出来的数，好不好看还要结合 canvas_look 看图判断';

  function scopeStats(sample) {
    const s = isObject(sample) ? sample : {};
    const res = isObject(s.result) ? s.result : s;
    const ch = channels(res.histogram);
    const L = ch && bins(ch.l);
    if (!L) return { ok: false, code: 'SCOPES_EMPTY', message: '示波器没给出数据' };
    const total = sum(L);
    if (!total) return { ok: false, code: 'SCOPES_EMPTY', message: '画面里没有可量的像素（全透明？）' };
    const R = bins(ch.r) || new Array(256).fill(0);
    const G = bins(ch.g) || new Array(256).fill(0);
    const B = bins(ch.b) || new Array(256).fill(0);
    const pct = (a, from, to) => { const t = sum(a); return t ? round1((100 * sum(a, from, to)) / t) : 0; };
    const out = {
      ok: true,
      document: s.name,
      pixels: total,
      size: res.width + '×' + res.height,
      brightness: { mean: Math.round(meanOf(L)), median: quantile(L, 0.5), darkest1pct: quantile(L, 0.01), brightest1pct: quantile(L, 0.99) },
      clippedShadowsPercent: pct(L, 0, 2),
      clippedHighlightsPercent: pct(L, 253, 255),
      channelClippedPercent: { r: pct(R, 253, 255), g: pct(G, 253, 255), b: pct(B, 253, 255) },
      channelMean: { r: Math.round(meanOf(R)), g: Math.round(meanOf(G)), b: Math.round(meanOf(B)) },
    };
    const v = res.vectors;
    const at = Array.isArray(v) && Array.isArray(v[0]) ? (row, col) => Number(v[row] && v[row][col]) || 0
      : (Array.isArray(v) || ArrayBuffer.isView(v)) && v.length >= 65536 ? (row, col) => Number(v[row * 256 + col]) || 0 : null;
    if (at) {
      let n = 0; let sat = 0; let sCb = 0; let sCr = 0;
      for (let row = 0; row < 256; row += 1) {
        for (let col = 0; col < 256; col += 1) {
          const c = at(row, col);
          if (!c) continue;
          const cb = col - 128;
          const cr = 255 - row - 128;
          n += c; sat += c * Math.sqrt(cb * cb + cr * cr); sCb += c * cb; sCr += c * cr;
        }
      }
      if (n) {
        const mCb = sCb / n;
        const mCr = sCr / n;
        out.averageSaturation = round1(sat / n);
        out.castCb = round1(mCb);
        out.castCr = round1(mCr);
        out.cast = Math.abs(mCb) < 3 && Math.abs(mCr) < 3 ? '基本不偏色'
          : mCr > 0 && mCb > 0 ? '偏品红' : mCr > 0 ? '偏暖（偏红黄）' : mCb > 0 ? '偏冷（偏蓝）' : '偏绿';
      }
    }
    out.howToRead = HOW_TO_READ;
    return out;
  }

  const K4AgentAppToolsCore = { settingRows, checkSetting, planSettings, scopeStats, HOW_TO, TOOL_KINDS, isAddressKey };

  root.K4AgentAppToolsCore = K4AgentAppToolsCore;
  if (typeof module === 'object' && module.exports) module.exports = { K4AgentAppToolsCore };
})(typeof window !== 'undefined' ? window : globalThis);
