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
  // The contact the assistant hands to users who need a person: a model led astray by a page
  // could otherwise send them somewhere else.
  const USER_ONLY = ['supportContact'];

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
    if (blockedKeys.includes(k) || isAddressKey(k) || USER_ONLY.includes(k) || (m && m.type === 'url')) return { ok: false, code: 'SETTING_BLOCKED', message: k + '：这一项不让柳青苗改（Key、密码、后端地址这类）' };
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

  // ── Summaries ──────────────────────────────────────────────────────────────────────
  const errText = (e) => (isObject(e) ? text(e.message || e.code) : text(e));
  const iso = (ms) => { const n = Number(ms); return Number.isFinite(n) && n > 0 ? new Date(n).toISOString() : undefined; };

  function summarizeTask(task, transferable) {
    const t = isObject(task) ? task : {};
    const shots = Array.isArray(t.shots) ? t.shots : [];
    const kind = text(t.kind) || 'generation';
    const out = {
      taskId: t.id,
      kind,
      title: cut(text(t.label) || text(t.presetTitle), 40),
      status: text(t.status),
      progress: Math.round(Number(t.pct) || 0),
      note: cut(text(t.sub), 80),
      shots: {
        total: shots.length || Number(t.batch) || 0,
        done: shots.filter((s) => isObject(s) && s.done && !s.error).length,
        failed: shots.filter((s) => isObject(s) && s.error).length,
      },
      canReturn: Number(transferable) || 0,
      returnedToPs: isObject(t.psLayerByShot) ? Object.keys(t.psLayerByShot).length : 0,
    };
    const error = errText(t.errorInfo) || errText(t.error);
    if (error) out.error = cut(error, 160);
    const stage = text(t.stage) || (isObject(t.errorInfo) ? text(t.errorInfo.stage) : '');
    if (stage) out.stage = stage;
    if (kind === 'generation') {
      out.provider = text(t.provider); out.model = text(t.model); out.size = text(t.size); out.aspectRatio = text(t.aspectRatio);
      out.prompt = cut(text(t.prompt), 100);
    }
    const doc = text(t.sourceDocName) || (isObject(t.captureSnapshot) ? text(t.captureSnapshot.docName) : '');
    if (doc) out.document = doc;
    const at = iso(t.startedAt);
    if (at) out.startedAt = at;
    return out;
  }

  function summarizeRecord(row, core, inTaskbar) {
    const r = isObject(row) ? row : {};
    const m = isObject(r.meta) ? r.meta : {};
    const C = isObject(core) ? core : {};
    const call = (name, ...a) => { try { return typeof C[name] === 'function' ? C[name](...a) : undefined; } catch (_) { return undefined; } };
    const out = {
      project: text(r.project), runId: text(r.runId || m.runId), document: text(call('projectDocName', m, r.project)),
      title: text(call('taskLabel', m)), kind: text(m.kind) || 'generation', status: text(m.status),
      when: text(call('whenLabel', call('startedAt', m) || 0)), shots: call('shotCounts', m) || null, inTaskbar: !!inTaskbar,
    };
    if (m.model) out.model = text(m.model);
    if (m.presetTitle) out.preset = text(m.presetTitle);
    if (m.prompt) out.prompt = cut(text(m.prompt), 120);
    const cost = call('taskCost', m);
    if (cost) { const f = call('formatAmount', cost); if (f) out.cost = text(f); }
    return out;
  }

  function summarizeTrace(snapshot) {
    const s = isObject(snapshot) ? snapshot : {};
    const man = isObject(s.manifest) ? s.manifest : {};
    const list = Array.isArray(s.candidates) ? s.candidates : [];
    const pick = (c, i) => {
      const o = { id: c.id !== undefined ? c.id : c.candidateId, index: c.index !== undefined ? c.index : i + 1 };
      for (const k of ['region', 'score', 'confidence', 'kind', 'label', 'reason']) if (c[k] !== undefined && c[k] !== null && c[k] !== '') o[k] = c[k];
      if (c.hasLayer !== undefined || c.layerId !== undefined) o.hasLayer = c.hasLayer !== undefined ? !!c.hasLayer : c.layerId !== null && c.layerId !== undefined;
      return o;
    };
    return {
      phase: text(s.phase), message: cut(text(s.message), 160), busy: !!s.busy,
      document: text(man.docName || man.document || s.docName), annotationGroupId: man.annotationGroupId !== undefined ? man.annotationGroupId : (s.annotationGroupId !== undefined ? s.annotationGroupId : null),
      count: list.length, candidates: list.slice(0, 40).filter(isObject).map(pick),
    };
  }

  // ── The tools ────────────────────────────────────────────────────────────────────
  const fail = (code, message, extra) => Object.assign(new Error(message), { code }, extra || {});
  const unavailable = (what) => fail('APP_API_UNAVAILABLE', '这个版本的软件没接上「' + what + '」接口');
  const obj = (properties, required) => ({ type: 'object', properties: properties || {}, required: required || [], additionalProperties: false });
  const int = (v, lo, hi, d) => { const n = Number(v); return Number.isFinite(n) ? Math.min(hi, Math.max(lo, Math.trunc(n))) : d; };
  const json = (v) => { try { return JSON.stringify(v === undefined ? null : v); } catch (_) { return text(v); } };
  const FINISHED = ['done', 'failed', 'cancelled'];
  const MJ_WINDOW = (w) => {
    if (!isObject(w) || w.open === false) return '没打开（生成时会自动在后台打开）';
    if (w.challenge) return '要人机验证（让用户在 MJ 卡点「显示 MJ 窗口」点一下）';
    if (w.signedOut) return '没登录（让用户在 MJ 卡点「显示 MJ 窗口」登录一次）';
    if (w.ready) return '已连接';
    return '正在打开';
  };
  const MJ_NEXT = '写好、prompt_check 过了以后，用 mj_prompt 把它放进软件 Midjourney 卡的输入框（参数写在最后）；用户要你直接画就 mj_generate（扣他自己的 MJ 额度，按授权档位先问）';

  function createTools(hostIn) {
    const host = isObject(hostIn) ? hostIn : {};
    const now = typeof host.now === 'function' ? host.now : () => Date.now();
    const note = (t) => { if (typeof host.note === 'function') { try { host.note(t); } catch (_) { /* the record is best effort */ } } };
    const need = (path, what) => {
      let v = host;
      for (const k of path.split('.')) { v = isObject(v) || typeof v === 'function' ? v[k] : undefined; }
      if (v === undefined || v === null) throw unavailable(what);
      return v;
    };
    const fn = (path, what) => { const f = need(path, what); if (typeof f !== 'function') throw unavailable(what); return f; };
    const look = (name) => { try { return typeof host[name] === 'function' ? host[name]() : null; } catch (_) { return null; } };
    const part = async (f) => { try { return await f(); } catch (e) { return { error: errText(e) || '失败' }; } };
    const mapOf = () => { const m = fn('map', '软件地图')(); return isObject(m) ? m : {}; };
    const guide = () => { const g = look('promptGuide'); return g && typeof g.guide === 'function' ? g : null; };
    const mj = () => { const m = look('midjourney'); if (!m) throw fail('MJ_UNAVAILABLE', '这个版本的软件没有 Midjourney 卡'); return m; };
    const settingsNow = () => { const s = need('settings', '设置'); return { s, meta: s.meta(), values: s.values() || {}, blocked: typeof s.blocked === 'function' ? s.blocked() : [] }; };
    const labelOf = (meta, key) => { const m = (Array.isArray(meta) ? meta : []).find((x) => isObject(x) && x.key === key); return text(m && m.label) || key; };

    const tools = [
      {
        name: 'app_map', label: '看软件地图', parallel: true,
        description: '软件地图：有哪些卡片和分节、设置页有哪些分节、有哪些工具，以及每类事该用哪个工具（howTo）。说软件有没有某个功能之前先看这里，别凭印象。',
        parameters: obj(),
        run: async () => { const m = mapOf(); return { ok: true, cards: m.cards || [], settingsSections: m.settingsSections || [], tools: m.tools || [], howTo: HOW_TO }; },
      },
      {
        name: 'app_status', label: '看软件现场', parallel: true,
        description: '软件现场：版本、登录、PS 联动和引擎连没连、最近的报错和警告、公告；logs 给数字就附上最近几条生图日志。用户说报错、卡住、没反应时第一步先看这里。',
        parameters: obj({ logs: { type: 'integer', minimum: 1, maximum: 80 } }),
        run: async (a) => {
          const about = fn('about', '软件现场')();
          const out = { ok: true, about };
          out.notices = await part(async () => { const n = await fn('notices', '公告')(); return n === null || n === undefined ? { error: '公告没加载' } : n; });
          if (a.logs !== undefined && a.logs !== null) out.logs = fn('logs', '生图日志')(int(a.logs, 1, 80, 20));
          return out;
        },
      },
      {
        name: 'app_open', label: '打开界面',
        description: '把界面切到某张卡（card）的某一节（section），或者打开某个工具（tool），让用户接着在界面上操作。card / section / tool 都用 app_map 里的 id。',
        parameters: obj({ card: { type: 'string' }, section: { type: 'string' }, tool: { type: 'string' } }),
        run: async (a) => {
          const m = mapOf();
          const tool = text(a.tool).trim();
          if (tool) {
            if (!(Array.isArray(m.tools) ? m.tools : []).some((t) => isObject(t) && t.key === tool)) throw fail('APP_TOOL_UNKNOWN', '没有这个工具：' + tool + '（看 app_map 的 tools）');
            await fn('openTool', '打开工具')(tool);
            return { ok: true, opened: 'tool:' + tool };
          }
          const id = text(a.card).trim();
          const card = (Array.isArray(m.cards) ? m.cards : []).find((c) => isObject(c) && c.id === id);
          if (!card) throw fail('APP_CARD_UNKNOWN', '没有这张卡：' + id + '（看 app_map 的 cards）');
          const section = a.section === undefined || a.section === null ? '' : text(a.section).trim();
          const valid = (id === 'settings' ? (Array.isArray(m.settingsSections) ? m.settingsSections : []) : (Array.isArray(card.sections) ? card.sections : [])).map((x) => text(isObject(x) ? x.id : x)).filter(Boolean);
          if (section && valid.length && !valid.includes(section)) throw fail('APP_SECTION_UNKNOWN', text(card.name || id) + '里没有「' + section + '」这一节');
          await fn('open', '打开界面')(id, section || undefined);
          return { ok: true, opened: id + (section ? '/' + section : '') };
        },
      },
      {
        name: 'settings_read', label: '读设置', parallel: true,
        description: '读设置页上的设置项：key、名字、类型、当前值、可选值、范围和所在分节。keys 指定要哪几项，query 按 key、名字、分节模糊找。Key、密码类不会列出来。',
        parameters: obj({ query: { type: 'string' }, keys: { type: 'array', maxItems: 40, items: { type: 'string' } } }),
        run: async () => ({}),
      },
      {
        name: 'settings_write', label: '改设置',
        description: '改设置：changes 是 {key: 值}，key 只认 settings_read 列出来的。开关填 true / false，下拉只能填列出的 value，数字要在范围内，颜色 #rrggbb。一项不合格就整批都不改；改完会回读，回读不对的列在 notApplied。改前改后的值都会记进操作记录。Key、密码和各种服务地址不让改。',
        parameters: obj({ changes: { type: 'object' }, reason: { type: 'string' } }, ['changes']),
        run: async () => ({}),
      },
      {
        name: 'account_info', label: '看账号积分', parallel: true,
        description: '看登录的账号、平台积分（通用积分 / banana 积分）余额；ledger 为真时附上最近 20 条积分流水。不会给出密码或令牌。',
        parameters: obj({ ledger: { type: 'boolean' } }),
        run: async (a) => {
          const acc = need('account', '账号');
          const st = typeof acc.state === 'function' ? acc.state() : null;
          if (!isObject(st) || !st.signedIn) return { ok: true, signedIn: false, hint: '没登录：积分、云备份、平台生图这些用不了。登录在设置「登录账号」那节（app_open card=settings section=account），要用户自己填密码' };
          const out = { ok: true, signedIn: true, email: text(st.email) };
          out.points = await part(async () => { const p = await acc.points(); return p === null || p === undefined ? { error: '积分没查到' } : p; });
          if (a.ledger === true) out.ledger = await part(async () => { const l = await acc.ledger({ limit: 20 }); return Array.isArray(l) ? l.slice(0, 20) : isObject(l) && Array.isArray(l.items) ? l.items.slice(0, 20) : l === null || l === undefined ? { error: '流水没查到' } : l; });
          return out;
        },
      },
      {
        name: 'prompt_guide', label: '拿提示词规则', parallel: true,
        description: '按图像模型（banana、gpt-image、qwen 开源模型、midjourney）和任务类型拿写提示词的规则。task：generic 通用、face 修脸、body 身形、vfx 特效、remove 移除、compose 合成换背景、brush 有画笔标记、layer 叠加层、repair 修废图、scene 场景机位、text 画面文字；mode：edit 改图 / generate 文生图。query 填用户的原话。rules 是硬规则必须遵守。两种写法：把用户的话扩写成完整提示词，或者只润色用户的话、不添加内容。写完用 prompt_check 自查。',
        parameters: obj({
          model: { type: 'string', enum: ['banana', 'gpt-image', 'qwen', 'midjourney'] },
          task: { type: 'string', enum: ['generic', 'face', 'body', 'vfx', 'remove', 'compose', 'brush', 'layer', 'repair', 'scene', 'text'] },
          mode: { type: 'string', enum: ['edit', 'generate'] }, query: { type: 'string' },
        }, ['model']),
        run: async (a) => {
          const g = guide();
          if (!g) throw fail('PE_UNAVAILABLE', '提示词知识库没加载（这个版本的软件没有，或者 ui.html 少挂了 script）');
          const task = text(a.task) || 'generic';
          const r = g.guide({ model: a.model, task, mode: a.mode, query: a.query });
          if (!isObject(r) || r.ok !== true) return r;
          const tasks = isObject(g.TASKS) ? g.TASKS : {};
          const taskName = tasks[r.task] ? text(isObject(tasks[r.task]) ? tasks[r.task].label || tasks[r.task].name : tasks[r.task]) : text(r.task || task);
          note('柳青苗取了提示词规则：' + text(r.label) + ' · ' + taskName);
          return r.model === 'midjourney' ? Object.assign({}, r, { next: MJ_NEXT }) : r;
        },
      },
      {
        name: 'prompt_check', label: '提交前自查提示词', parallel: true,
        description: '交付提示词前自查：gpt-image、qwen、midjourney 里出现滑块或填空会被查出来；qwen 要三段 JSON、wh_ratio 和 ratio_follow 互斥、rewritten_prompt 一整段不换行；midjourney 查否定句和已废弃的 :: 加权，没参数也会提醒。',
        parameters: obj({ model: { type: 'string' }, text: { type: 'string' } }, ['model', 'text']),
        run: async (a) => {
          const g = guide();
          if (!g || typeof g.check !== 'function') throw fail('PE_UNAVAILABLE', '提示词知识库没加载');
          return g.check({ model: a.model, text: a.text });
        },
      },
      {
        name: 'support_kb_search', label: '查排障知识库', parallel: true,
        description: '查官网同一份排障知识库（和官网自助客服一样）。报错、错误码、联动插件、安装、登录、积分、卡密购买这类问题先查这里，再回答。',
        parameters: obj({ query: { type: 'string' }, limit: { type: 'integer', minimum: 1, maximum: 10 } }, ['query']),
        run: async (a) => {
          if (typeof host.supportKb !== 'function') throw fail('KB_UNAVAILABLE', '这个版本的软件查不了排障知识库');
          const r = await host.supportKb(cut(text(a.query).trim(), 200), int(a.limit, 1, 10, 5));
          const items = isObject(r) && Array.isArray(r.items) ? r.items : Array.isArray(r) ? r : [];
          const contact = text(look('supportContact')).trim();
          const hint = items.length
            ? '按这些条目回答，说明出自排障知识库；条目没覆盖到的地方不要编'
            : '排障知识库里没查到相关条目：如实告诉用户没查到，不要编答案' + (contact ? '；需要人工时请用户联系人工客服：' + contact : '；需要人工时请用户去设置「反馈」那节找人工客服');
          return { ok: true, version: isObject(r) ? r.version : undefined, count: items.length, items, hint };
        },
      },
      {
        name: 'mj_prompt', label: '放进 Midjourney 输入框',
        description: '把写好的 Midjourney 提示词放进软件 Midjourney 卡的输入框（参数写在最后）；mode append 接在已有内容后面。只是放进去，不花钱；用户可以自己改了再点「开始生成」。第一次用要用户在 Midjourney 窗口里登录。',
        parameters: obj({ text: { type: 'string' }, mode: { type: 'string', enum: ['replace', 'append'] }, open: { type: 'boolean' } }, ['text']),
        run: async (a) => {
          const M = mj();
          const t = text(a.text).trim();
          if (!t) throw fail('MJ_EMPTY_PROMPT', 'text 是空的');
          const st = typeof M.state === 'function' ? M.state() : {};
          const draft = text(isObject(st) ? st.draft : '').trim();
          const placed = a.mode === 'append' && draft ? draft + ' ' + t : t;
          M.setPrompt(placed);
          if (a.open !== false) { try { await fn('open', '打开界面')('midjourney', 'prompt'); } catch (_) { /* placing is what counts */ } }
          const g = guide();
          let check;
          if (g && typeof g.check === 'function') { try { check = g.check({ model: 'midjourney', text: placed }); } catch (_) { check = undefined; } }
          note('柳青苗把提示词放进了 Midjourney 卡：' + cut(placed, 60));
          return { ok: true, placed, length: placed.length, check, hint: '已经放进 Midjourney 卡的提示词框。用户可以自己改了再点「开始生成」；要你直接画就调 mj_generate（会扣用户自己的 Midjourney 额度，按授权档位先问）' };
        },
      },
      {
        name: 'mj_generate', label: 'Midjourney 开始画',
        description: '让 Midjourney 开始画：text 不给就用卡里输入框的内容。扣的是用户自己的 Midjourney 订阅额度，不扣平台积分；按授权档位先问用户。交出去马上返回，画完会以【任务通知】告诉你。',
        parameters: obj({ text: { type: 'string' } }),
        run: async (a) => {
          const M = mj();
          const given = a.text !== undefined && a.text !== null && text(a.text).trim() !== '';
          const st = typeof M.state === 'function' ? M.state() : {};
          const prompt = (given ? text(a.text) : text(isObject(st) ? st.draft : '')).trim();
          if (!prompt) throw fail('MJ_EMPTY_PROMPT', 'Midjourney 卡的提示词框是空的，先 mj_prompt 放提示词，或者给 text');
          if (given) M.setPrompt(prompt);
          // A run takes seconds to minutes; its end reaches the model as a job notice.
          Promise.resolve().then(() => M.generate(prompt)).catch(() => {});
          note('柳青苗让 Midjourney 开始画：' + cut(prompt, 60));
          return { ok: true, started: true, prompt, hint: '已经交给 Midjourney。过 10 秒左右用 mj_status 看这一单（status=running/done/failed）；失败的 error 里有原因' };
        },
      },
      {
        name: 'mj_transfer', label: 'Midjourney 图传回 PS',
        description: '把画好的 Midjourney 图传回 Photoshop 当前文档（新图层，等比铺满画布，多出的在画布外）。index 1～4：左上、右上、左下、右下；run 是第几单画好的（0 = 最新）。',
        parameters: obj({ index: { type: 'integer', minimum: 1, maximum: 4 }, run: { type: 'integer', minimum: 0, maximum: 11 } }, ['index']),
        run: async (a) => {
          const M = mj();
          if (typeof M.transfer !== 'function') throw fail('MJ_UNAVAILABLE', '这个版本的软件没有 Midjourney 传回');
          const st = typeof M.state === 'function' ? M.state() : {};
          const done = (isObject(st) && Array.isArray(st.runs) ? st.runs : []).filter((r) => isObject(r) && r.status === 'done');
          if (!done.length) throw fail('MJ_NO_RESULT', '这次打开软件以后还没有画好的 Midjourney 单（mj_status 看）');
          const run = int(a.run, 0, 11, 0);
          if (run >= done.length) throw fail('MJ_NO_RESULT', '只有 ' + done.length + ' 单画好的，没有 run=' + run);
          const index = int(a.index, 1, 4, 1);
          const r = await M.transfer(run, index - 1);
          if (!r) return { ok: false, hint: '没传回去，原因看 Midjourney 卡顶上那行字 / 报错卡（常见：PS 里没开文档、联动插件没连）' };
          note('柳青苗把 Midjourney 第 ' + index + ' 张传回了 PS');
          const c = isObject(r.canvas) ? r.canvas : r;
          return { ok: true, document: r.docName || r.document, layerId: r.layerId, canvas: (c.width || c.docWidth) + '×' + (c.height || c.docHeight), overflow: r.overflow || null };
        },
      },
      {
        name: 'mj_status', label: '看 Midjourney 进度', parallel: true,
        description: '看 Midjourney 窗口连没连上、输入框里的提示词、这次打开软件后的最近 8 单（状态、几张图、失败原因）。',
        parameters: obj(),
        run: async () => {
          const M = mj();
          if (typeof M.refreshWindow === 'function') { try { await M.refreshWindow(); } catch (_) { /* the state says what is known */ } }
          const st = typeof M.state === 'function' ? M.state() || {} : {};
          const runs = (Array.isArray(st.runs) ? st.runs : []).slice(0, 8).filter(isObject).map((r) => ({
            prompt: cut(text(r.prompt), 120), status: text(r.status), images: Array.isArray(r.imgIds) ? r.imgIds.length : 0,
            size: r.width && r.height ? r.width + '×' + r.height : '', error: text(r.error), at: r.startedAt ? new Date(r.startedAt).toLocaleString() : '',
          }));
          return { ok: true, window: MJ_WINDOW(st.win), draft: cut(text(st.draft), 400), runs };
        },
      },
      {
        name: 'workflow_history', label: '看用户的修图习惯', parallel: true,
        description: '看这台电脑上记下的修图流程：op=summary 汇总常用预设、出图后手工补的步骤，op=recent 最近的事件。数据只在本机，不会上传；几十条事件下不了结论。',
        parameters: obj({ op: { type: 'string', enum: ['summary', 'recent'] }, limit: { type: 'integer', minimum: 1, maximum: 200 }, days: { type: 'integer', minimum: 1, maximum: 365 } }, ['op']),
        run: async (a) => {
          const log = look('workflowLog');
          if (!log || typeof log.recent !== 'function') throw fail('WORKFLOW_LOG_UNAVAILABLE', '这个版本的软件没有修图流程记录');
          const since = a.days ? now() - int(a.days, 1, 365, 30) * 86400000 : 0;
          if (a.op === 'recent') {
            const rows = (await log.recent({ limit: int(a.limit, 1, 200, 50), since }) || []).map((e) => (isObject(e) && typeof e.prompt === 'string' ? Object.assign({}, e, { prompt: cut(e.prompt, 200) }) : e));
            return { ok: true, count: rows.length, rows };
          }
          if (a.op !== 'summary') throw fail('WORKFLOW_OP_INVALID', 'op 只能是 summary 或 recent');
          return Object.assign({ ok: true }, await log.summary({ since }));
        },
      },
      {
        name: 'provider_balance', label: '看生图服务商余额', parallel: true,
        description: '看当前生图服务商账户的余额（服务商的钱，不是平台积分；平台积分看 account_info）。refresh 为真时现查一次。',
        parameters: obj({ refresh: { type: 'boolean' } }),
        run: async (a) => {
          const b = need('providerBalance', '服务商余额');
          const slot = typeof b.slot === 'function' ? b.slot() : '';
          if (typeof b.canQuery === 'function' && !b.canQuery()) return { ok: true, slot, available: false, message: '这个服务商不提供余额查询（设置页余额框也是这么写的），只能去服务商后台看' };
          let refreshError = '';
          if (a.refresh === true && typeof b.refresh === 'function') { try { await b.refresh(); } catch (e) { refreshError = errText(e) || '没查成'; } }
          const v = typeof b.cached === 'function' ? b.cached() : null;
          if (!isObject(v)) throw fail('PROVIDER_BALANCE_UNKNOWN', refreshError || '还没查过余额：用 refresh=true 查一次（要先在设置里填好地址和 Key）', { slot });
          const out = { ok: true, slot, amount: v.amount, unit: v.unit, unlimited: !!v.unlimited, checkedAt: v.checkedAt };
          if (v.expiresAt !== undefined) out.expiresAt = v.expiresAt;
          if (refreshError) { out.refreshError = refreshError; out.note = '这次没查成，回的是上次查到的'; }
          return out;
        },
      },
      {
        name: 'generation_options', label: '看生图设置', parallel: true,
        description: '看现在的生图设置：哪家服务商、模型、尺寸、比例、张数、提示词、预设、开源模型模式、能选的模型和尺寸比例、参考图、阿吉价目表。',
        parameters: obj(),
        run: async () => {
          const g = need('generation', '生图设置');
          const st = g.state();
          const out = Object.assign({ ok: true }, isObject(st) ? st : {});
          const models = (typeof g.models === 'function' ? g.models() || [] : []).map((m) => (Array.isArray(m) ? { id: text(m[0]), name: text(m[1] === undefined ? m[0] : m[1]), kind: m[2] } : { id: text(m.id), name: text(m.name || m.id), kind: m.kind }))
            .map((m) => (m.kind === 'other' ? { id: m.id, name: m.name, maybeNotImageModel: true } : { id: m.id, name: m.name }));
          out.models = models;
          if (!models.length) out.modelsHint = '没有可选模型：这家的连接还没配（设置「用哪家生图」填地址和 Key，要用户自己填）';
          out.references = await part(async () => {
            const r = isObject(g.refs) && typeof g.refs.state === 'function' ? g.refs.state() : null;
            if (!isObject(r)) return { error: '参考图模块没加载' };
            const n = (v) => (Array.isArray(v) ? v.length : Number(v) || 0);
            return { preset: n(r.fixed), temporary: n(r.temporary), limit: r.limit, blocked: !!r.blocked, reason: text(r.reason) };
          });
          const prices = look('prices');
          if (isObject(prices)) out.ajiPrices = { status: prices.status, rows: (Array.isArray(prices.rows) ? prices.rows : []).slice(0, 60).map((r) => ({ model: r.model, name: r.name, usdPerImage: r.price })) };
          return out;
        },
      },
      {
        name: 'generation_setup', label: '改生图设置',
        description: '改生图设置（只改设置，不出图、不扣费）：model 用 generation_options 列出的 id，size 如 1K/2K/4K（开源模型模式只有 1K、2K），aspectRatio，batch 张数，prompt 替换提示词框，presetId 载入预设，qwenMode 开关开源模型模式。回读不对的列在 notApplied。',
        parameters: obj({ model: { type: 'string' }, size: { type: 'string' }, aspectRatio: { type: 'string' }, batch: { type: 'integer', minimum: 1 }, prompt: { type: 'string' }, presetId: { type: 'string' }, qwenMode: { type: 'boolean' } }),
        run: async () => ({}),
      },
      {
        name: 'generation_refs', label: '参考图',
        description: '这次生成带的参考图：op=list 看；add_selection 把 Photoshop 当前选区抓成一张临时参考图；remove 去掉第 index 张临时参考图（从 0 数）；clear 这次不带参考图（预设自己的参考图保留）。',
        parameters: obj({ op: { type: 'string', enum: ['list', 'add_selection', 'remove', 'clear'] }, index: { type: 'integer', minimum: 0 } }, ['op']),
        run: async () => ({}),
      },
      {
        name: 'tasks_list', label: '看任务栏', parallel: true,
        description: '看任务栏最近 30 个任务：状态、进度、几张成功几张失败、能不能传回 PS、已传回几张、出错原因。',
        parameters: obj(),
        run: async () => {
          const t = need('tasks', '任务栏');
          const list = (t.list() || []).slice(-30);
          return { ok: true, tasks: list.map((x) => summarizeTask(x, typeof t.transferable === 'function' ? t.transferable(x.id) : 0)) };
        },
      },
      {
        name: 'task_action', label: '任务操作',
        description: '任务栏的任务：op=return 把图传回 Photoshop（indexes 从 0 数，不给就传全部没传过的），op=cancel 取消。注意：阿吉是发送即扣费，取消不退已经发出去的。',
        parameters: obj({ op: { type: 'string', enum: ['return', 'cancel'] }, taskId: { type: 'string' }, indexes: { type: 'array', maxItems: 18, items: { type: 'integer', minimum: 0 } } }, ['op', 'taskId']),
        run: async () => ({}),
      },
      {
        name: 'records_search', label: '查记录',
        parallel: true,
        description: '查「记录与恢复」里的历史任务：query 可以是文档名、预设、模型、提示词里的词，或者今天、昨天、09-28 这样的日期；不给 query 就按时间从新到旧。checkpoints 为真时附上检查点。',
        parameters: obj({ query: { type: 'string' }, limit: { type: 'integer', minimum: 1, maximum: 50 }, checkpoints: { type: 'boolean' } }),
        run: async () => ({}),
      },
      {
        name: 'records_action', label: '记录操作',
        description: '历史记录：op=restore 放回任务栏；return 把图传回 Photoshop（indexes 从 0 数，默认全部）；reuse_prompt 把提示词填回生成卡；open_checkpoint 在 Photoshop 里打开检查点（checkpoint = records_search 给的 id）。runId、project 来自 records_search。',
        parameters: obj({ op: { type: 'string', enum: ['restore', 'return', 'reuse_prompt', 'open_checkpoint'] }, runId: { type: 'string' }, project: { type: 'string' }, indexes: { type: 'array', maxItems: 18, items: { type: 'integer', minimum: 0 } }, checkpoint: { type: 'string' } }, ['op']),
        run: async () => ({}),
      },
      {
        name: 'tool_run', label: '跑工具',
        description: '在 Photoshop 当前选区（设置允许时整张画布）上跑本机工具：matting 抠像（params：refine、threshold 0～100、contrast 0～100、shrink −5～5 像素），segment 人体解析（params：parts、minPercent、groupName）。需要时会自动拉起本机引擎；返回任务的结果。',
        parameters: obj({ tool: { type: 'string', enum: TOOL_KINDS }, params: { type: 'object' } }, ['tool']),
        run: async (a) => {
          if (!TOOL_KINDS.includes(a.tool)) throw fail('TOOL_UNKNOWN', '只能跑：' + TOOL_KINDS.join(' / '));
          const t = await fn('tools.run', '跑工具')(a.tool, isObject(a.params) ? a.params : {});
          if (isObject(t) && t.ok === false && t.code) return t;
          if (!isObject(t)) throw fail('TOOL_NOT_STARTED', '工具没开跑（上一次还没跑完？或者模块没加载）。看 app_status 的报错');
          const task = summarizeTask(t, 0);
          if (t.status === 'done') return { ok: true, task };
          return { ok: false, code: 'TOOL_RUN_FAILED', message: task.error || task.note || '没跑成', task };
        },
      },
      {
        name: 'trace_check', label: 'AI 痕迹检测',
        description: '检测当前画布上疑似 AI 修图的痕迹：op=run 检测整张，result 看结果，focus 只显示并放大某个候选（candidateId），show_all 显示整组标注。结果给候选列表（位置、分数、原因）。',
        parameters: obj({ op: { type: 'string', enum: ['run', 'result', 'focus', 'show_all'] }, candidateId: { type: 'string' } }, ['op']),
        run: async (a) => {
          const T = need('trace', 'AI 痕迹检测');
          if (a.op === 'run') {
            if (typeof T.isBusy === 'function' && T.isBusy()) throw fail('TRACE_BUSY', '上一次检测还没完');
            await T.run();
          } else if (a.op === 'focus') {
            const id = text(a.candidateId).trim();
            if (!id) throw fail('TRACE_ID_REQUIRED', 'focus 要给 candidateId');
            let r;
            try { r = await (typeof T.select === 'function' ? T.select(id) : T.focus(id)); } catch (e) { throw fail('TRACE_FOCUS_FAILED', errText(e) || '没跳过去'); }
            if (isObject(r) && r.ok === false) throw fail('TRACE_FOCUS_FAILED', text(r.message || r.error) || '没跳过去');
          } else if (a.op === 'show_all') {
            await T.showAll();
          } else if (a.op !== 'result') throw fail('TRACE_OP_INVALID', 'op 只能是 run / result / focus / show_all');
          return Object.assign({ ok: true }, summarizeTrace(typeof T.snapshot === 'function' ? T.snapshot() : {}));
        },
      },
      {
        name: 'image_stats', label: '量画面',
        description: '用示波器量当前画布：亮度（均值、中位数、最暗 / 最亮 1%）、死黑死白的比例、各通道均值和溢出、平均饱和度和偏色方向。quality 是取样的长边：256、512（默认）、1024。量出来的是数，好不好看要结合 canvas_look。',
        parameters: obj({ quality: { type: 'integer', enum: [256, 512, 1024] } }),
        run: async (a) => {
          const S = need('scopes', '示波器');
          const quality = [256, 512, 1024].includes(a.quality) ? a.quality : 512;
          const r = scopeStats(await S.sample({ quality }));
          if (!r.ok) return r;
          return r;
        },
      },
      {
        name: 'network_check', label: '网络体检', parallel: true,
        description: '网络体检：逐项检查外网、平台服务、生图服务商等能不能连上，每项给状态、耗时、原因和下一步怎么办。',
        parameters: obj(),
        run: async () => {
          const N = need('network', '网络体检');
          const r = await N.diagnose();
          const rows = (isObject(r) && Array.isArray(r.rows) ? r.rows : []).filter(isObject).map((x) => ({ name: x.name, address: x.address, status: x.status, ms: x.ms, message: x.message, next: x.next }));
          return { ok: true, checkedAt: isObject(r) ? r.checkedAt : undefined, rows };
        },
      },
    ];

    const byName = (n) => tools.find((t) => t.name === n);

    byName('settings_read').run = async (a) => {
      const { s, meta, values } = settingsNow();
      let rows = settingRows(meta, values, typeof s.sections === 'function' ? s.sections() : null);
      const blockedKeys = (typeof s.blocked === 'function' ? s.blocked() : []).map(text);
      rows = rows.filter((r) => !blockedKeys.includes(r.key));
      if (Array.isArray(a.keys) && a.keys.length) { const want = new Set(a.keys.slice(0, 40).map(text)); rows = rows.filter((r) => want.has(r.key)); }
      const q = text(a.query).trim().toLowerCase();
      if (q) rows = rows.filter((r) => [r.key, r.label, r.section].some((v) => text(v).toLowerCase().includes(q)));
      const out = { ok: true, count: rows.length, rows: rows.slice(0, 80) };
      if (rows.length > 80) out.more = '太多了，用 query 缩小';
      return out;
    };

    byName('settings_write').run = async (a) => {
      const { s, meta, values, blocked } = settingsNow();
      const plan = planSettings(a.changes, meta, values, blocked);
      if (!plan.ok) return plan;
      const keys = Object.keys(plan.writes);
      if (!keys.length) return { ok: true, changed: [], unchanged: plan.unchanged };
      await s.apply(Object.assign({}, plan.writes));
      const after = s.values() || {};
      const show = (v) => (v === undefined || v === null ? '' : v);
      const changed = keys.map((key) => ({ key, label: labelOf(meta, key), from: show(values[key]), to: show(after[key]) }));
      const notApplied = keys.filter((k) => text(after[k]) !== text(plan.writes[k]));
      const reason = cut(text(a.reason).trim(), 60);
      note('柳青苗改了设置' + (reason ? '（' + reason + '）' : '') + '：' + changed.map((c) => c.label + ' ' + json(c.from) + ' → ' + json(c.to)).join('；'));
      const out = { ok: !notApplied.length, changed, unchanged: plan.unchanged };
      if (notApplied.length) Object.assign(out, { notApplied, code: 'SETTING_NOT_APPLIED', message: '这几项写进去后回读不对，可能被软件改回去了' });
      return out;
    };

    byName('generation_setup').run = async (a) => {
      const g = need('generation', '生图设置');
      const before = g.state() || {};
      const pick = (st) => ({ qwenMode: !!st.qwenMode, presetTitle: text(st.presetTitle), model: text(st.model), size: text(st.size), aspectRatio: text(st.aspectRatio), batch: Number(st.batch) || 1 });
      if (typeof a.qwenMode === 'boolean' && a.qwenMode !== !!before.qwenMode) {
        if (typeof g.setQwen !== 'function') throw fail('APP_API_UNAVAILABLE', '这个版本不能切开源模型模式');
        const ok = await g.setQwen(a.qwenMode);
        if (!ok) throw fail('QWEN_TOGGLE_FAILED', '开源模型模式没切成（设置还没读出来？），可以让用户在预设卡左上角点「开源模型模式」');
      }
      const st = g.state() || {};
      const value = {};
      if (a.model !== undefined && a.model !== null && text(a.model) !== '') {
        const ids = (typeof g.models === 'function' ? g.models() || [] : []).map((m) => text(Array.isArray(m) ? m[0] : isObject(m) ? m.id : m));
        if (!ids.length) throw fail('GEN_NOT_CONFIGURED', '这家的连接还没配，没有模型可选');
        if (!ids.includes(text(a.model))) throw fail('GEN_MODEL_UNKNOWN', '没有这个模型：' + a.model + '。能选：' + ids.slice(0, 30).join('、'));
        value.model = text(a.model);
      }
      if (a.size !== undefined && a.size !== null && text(a.size) !== '') {
        const sizes = Array.isArray(st.sizes) && st.sizes.length ? st.sizes.map(text) : (st.qwenMode ? ['1K', '2K'] : ['1K', '2K', '4K']);
        const size = text(a.size).trim().toUpperCase();
        if (!sizes.includes(size)) throw fail('GEN_SIZE_INVALID', '尺寸只能是：' + sizes.join(' / '));
        value.size = size;
      }
      if (a.aspectRatio !== undefined && a.aspectRatio !== null && text(a.aspectRatio) !== '') {
        const ratios = Array.isArray(st.aspectRatios) ? st.aspectRatios.map(text) : [];
        if (ratios.length && !ratios.includes(text(a.aspectRatio).trim())) throw fail('GEN_ASPECT_INVALID', '比例只能是：' + ratios.join(' / '));
        value.aspectRatio = text(a.aspectRatio).trim();
      }
      if (a.batch !== undefined && a.batch !== null) {
        const max = Number(st.batchMax) > 0 ? Number(st.batchMax) : 18;
        if (!Number.isInteger(a.batch) || a.batch < 1 || a.batch > max) throw fail('GEN_BATCH_INVALID', '张数是 1～' + max + ' 的整数');
        value.batch = a.batch;
      }
      if (a.prompt !== undefined && a.prompt !== null) value.prompt = cut(text(a.prompt), 8000);
      if (a.presetId !== undefined && a.presetId !== null && text(a.presetId) !== '') value.presetId = text(a.presetId);
      if (Object.keys(value).length) {
        const r = await g.apply(value);
        if (isObject(r) && r.ok === false) return r;
      }
      const after = g.state() || {};
      const b = pick(before); const n = pick(after);
      const changed = Object.keys(b).filter((k) => b[k] !== n[k]).map((k) => ({ key: k, from: b[k], to: n[k] }));
      if (value.prompt !== undefined) changed.push({ key: 'prompt', to: cut(value.prompt, 60) });
      const notApplied = ['model', 'size', 'aspectRatio', 'batch'].filter((k) => value[k] !== undefined && text(n[k]) !== text(value[k]));
      if (typeof a.qwenMode === 'boolean' && n.qwenMode !== a.qwenMode) notApplied.unshift('qwenMode');
      if (changed.length) note('柳青苗改了生图设置：' + changed.map((c) => c.key + (c.from !== undefined ? ' ' + json(c.from) + ' → ' : ' → ') + json(c.to)).join('；'));
      const out = { ok: !notApplied.length, changed, now: { provider: after.provider, model: n.model, size: n.size, aspectRatio: n.aspectRatio, batch: n.batch, preset: n.presetTitle, qwenMode: n.qwenMode } };
      if (notApplied.length) Object.assign(out, { notApplied, code: 'GEN_NOT_APPLIED', message: '这几项回读不对（可能当前预设或开源模型模式把它锁住了）' });
      return out;
    };

    byName('generation_refs').run = async (a) => {
      const refs = need('generation.refs', '参考图');
      const names = (v) => (Array.isArray(v) ? v.map((x) => text(isObject(x) ? x.name || x.title || '参考图' : x)) : []);
      const stateNow = () => { const r = refs.state(); return isObject(r) ? r : {}; };
      if (a.op === 'add_selection') await refs.addSelection();
      else if (a.op === 'remove') {
        const n = names(stateNow().temporary).length;
        if (!Number.isInteger(a.index) || a.index < 0 || a.index >= n) throw fail('REF_INDEX_INVALID', '这次加的参考图只有 ' + n + ' 张（index 从 0 数）');
        await refs.removeTemporary(a.index);
      } else if (a.op === 'clear') await refs.clearAll();
      else if (a.op !== 'list') throw fail('REF_OP_INVALID', 'op 只能是 list / add_selection / remove / clear');
      const r = stateNow();
      return { ok: true, preset: names(r.fixed), temporary: names(r.temporary), limit: r.limit, blocked: !!r.blocked, reason: text(r.reason) };
    };

    byName('task_action').run = async (a) => {
      const t = need('tasks', '任务栏');
      const id = text(a.taskId);
      const task = typeof t.get === 'function' ? t.get(id) : (t.list() || []).find((x) => isObject(x) && text(x.id) === id);
      if (!isObject(task)) throw fail('TASK_NOT_FOUND', '任务栏里没有 taskId=' + id + ' 的任务（先 tasks_list 看）');
      if (a.op === 'cancel') {
        if (FINISHED.includes(task.status)) throw fail('TASK_ALREADY_FINISHED', '这个任务已经结束了（' + task.status + '），不用取消');
        await t.cancel(task.id);
        return { ok: true, cancelled: task.id, note: '阿吉是发送即扣，已经发出去的那几张不退' };
      }
      if (a.op !== 'return') throw fail('TASK_OP_INVALID', 'op 只能是 return 或 cancel');
      if (!(Number(t.transferable(task.id)) > 0)) throw fail('NOTHING_TO_RETURN', '这个任务没有可传回的图（还没出图，或者已经都传回了）');
      const indexes = Array.isArray(a.indexes) && a.indexes.length ? a.indexes.slice(0, 18) : undefined;
      let r;
      try { r = await t.transfer(task.id, indexes); } catch (e) { throw fail('TASK_RETURN_FAILED', errText(e) || '传回没成功（Photoshop 没回执）'); }
      if (!r || (isObject(r) && r.ok === false)) throw fail('TASK_RETURN_FAILED', (isObject(r) && text(r.error || r.message)) || '传回没成功（Photoshop 没回执）');
      const layers = isObject(r) && Array.isArray(r.layerIds) ? r.layerIds.length : isObject(r) && Number.isFinite(Number(r.placed)) ? Number(r.placed) : undefined;
      note('柳青苗把任务 ' + task.id + ' 的图传回了 Photoshop' + (layers !== undefined ? '（' + layers + ' 张）' : ''));
      return { ok: true, layers };
    };

    async function recordsOf() {
      const R = need('records', '记录与恢复');
      const loaded = await R.load();
      const core = isObject(R.core) ? R.core : {};
      const rows = typeof core.normalizeRows === 'function' ? core.normalizeRows(isObject(loaded) ? loaded.rows : []) : (isObject(loaded) && Array.isArray(loaded.rows) ? loaded.rows : []);
      return { R, core, rows, checkpoints: isObject(loaded) && Array.isArray(loaded.checkpoints) ? loaded.checkpoints : [] };
    }
    const inTaskbar = (R, row) => { try { return typeof R.inTaskbar === 'function' && !!R.inTaskbar(row); } catch (_) { return false; } };

    byName('records_search').run = async (a) => {
      const { R, core, rows, checkpoints } = await recordsOf();
      const q = text(a.query).trim();
      const started = (r) => (typeof core.startedAt === 'function' ? Number(core.startedAt(r.meta)) || 0 : 0);
      const list = q && typeof core.searchRows === 'function' ? core.searchRows(rows, q, now()) : rows.slice().sort((x, y) => started(y) - started(x));
      const limit = int(a.limit, 1, 50, 15);
      const out = { ok: true, total: list.length, records: list.slice(0, limit).map((r) => summarizeRecord(r, core, inTaskbar(R, r))) };
      if (a.checkpoints === true) {
        const cps = typeof core.normalizeCheckpoints === 'function' ? core.normalizeCheckpoints(checkpoints) : [];
        out.checkpoints = cps.slice(0, 30).map((c) => ({
          id: text(c.raw && c.raw.cacheRef) || text(c.raw && c.raw.id), document: text(c.raw && c.raw.docName) || (typeof core.projectLabel === 'function' ? core.projectLabel(c.project) : c.project),
          when: typeof core.whenLabel === 'function' ? core.whenLabel(c.time) : iso(c.time),
        }));
      }
      return out;
    };

    byName('records_action').run = async (a) => {
      const { R, core, rows, checkpoints } = await recordsOf();
      if (a.op === 'open_checkpoint') {
        const want = text(a.checkpoint);
        const cps = typeof core.normalizeCheckpoints === 'function' ? core.normalizeCheckpoints(checkpoints) : [];
        const cp = cps.find((c) => c.raw && (text(c.raw.cacheRef) === want || text(c.raw.id) === want));
        if (!want || !cp) throw fail('CHECKPOINT_NOT_FOUND', '没有这个检查点（records_search 加 checkpoints=true 查）');
        const opened = await fn('records.openCheckpoint', '打开检查点')(cp.raw);
        return { ok: true, opened: opened === undefined ? true : opened };
      }
      const runId = text(a.runId);
      const project = text(a.project);
      const row = rows.find((r) => text(r.runId || (r.meta && r.meta.runId)) === runId && (!project || text(r.project) === project));
      if (!runId || !row) throw fail('RECORD_NOT_FOUND', '记录里没有 runId=' + runId + '（先 records_search 查）');
      if (a.op === 'restore') {
        const r = await fn('records.restore', '恢复记录')(row);
        if (isObject(r) && r.ok === false) return r;
        return isObject(r) ? Object.assign({ ok: true }, r) : { ok: true };
      }
      if (a.op === 'reuse_prompt') {
        const prompt = text(row.meta && row.meta.prompt);
        if (!prompt.trim()) throw fail('RECORD_NO_PROMPT', '这条记录没有提示词（工具类任务）');
        await fn('records.reusePrompt', '填回提示词')(row);
        const label = (typeof core.taskLabel === 'function' ? text(core.taskLabel(row.meta)) : '') || text(row.meta.presetTitle) || runId;
        note('柳青苗把记录「' + cut(label, 30) + '」的提示词填回了生成卡');
        return { ok: true, prompt: cut(prompt, 120) };
      }
      if (a.op === 'return') {
        const counts = typeof core.shotCounts === 'function' ? core.shotCounts(row.meta) : null;
        if (counts && !(counts.ok > 0)) throw fail('NOTHING_TO_RETURN', '这条记录没有出图');
        const indexes = Array.isArray(a.indexes) && a.indexes.length ? a.indexes.slice(0, 18) : undefined;
        const r = await fn('records.send', '传回记录')(row, indexes);
        if (isObject(r) && r.ok === false) return r;
        const n = isObject(r) && Number.isFinite(Number(r.layers)) ? Number(r.layers) : (indexes ? indexes.length : (counts ? counts.ok : 0));
        note('柳青苗把历史记录的 ' + n + ' 张图传回了 Photoshop');
        return Object.assign({ ok: true }, isObject(r) ? r : {});
      }
      throw fail('RECORD_OP_INVALID', 'op 只能是 restore / return / reuse_prompt / open_checkpoint');
    };

    return tools;
  }

  const K4AgentAppToolsCore = { createTools, settingRows, checkSetting, planSettings, summarizeTask, summarizeRecord, scopeStats, summarizeTrace, HOW_TO, TOOL_KINDS, isAddressKey };

  // The page's own services the main script does not hand over: the prompt guide, the help-desk
  // search, the Midjourney card and the workflow log are looked up when a tool runs.
  function pageExtras() {
    const setting = (k) => { try { const s = root.settingsRuntime; return s && typeof s[k] === 'string' ? s[k] : ''; } catch (_) { return ''; } };
    return {
      promptGuide: () => root.K4PromptGuide || null,
      supportKb: root.K4Backend && typeof root.K4Backend.helpdeskKb === 'function' ? (q, n) => root.K4Backend.helpdeskKb(q, n) : undefined,
      supportContact: () => setting('supportContact'),
      midjourney: () => root.K4Midjourney || null,
      workflowLog: () => root.K4WorkflowLog || null,
    };
  }
  const K4AgentAppTools = {
    build(host) { return createTools(Object.assign(pageExtras(), isObject(host) ? host : {})); },
  };

  root.K4AgentAppToolsCore = K4AgentAppToolsCore;
  root.K4AgentAppTools = K4AgentAppTools;
  if (typeof module === 'object' && module.exports) module.exports = { K4AgentAppToolsCore, K4AgentAppTools };

})(typeof window !== 'undefined' ? window : globalThis);
