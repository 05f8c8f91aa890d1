// The assistant panel's own tools: the agent workspace over the agent commands, the presets of
// the account, the generation plans and jobs, Eagle, semantic selection and the canvas look.
// The panel builds them with its session (`ctx`); every change a tool makes is written into the
// conversation as an operation, and only while that session is still current.
(function (root) {
  'use strict';

  const HISTORY = 'agent.preset.history.v1';
  const HISTORY_MAX = 50;
  const UNSORTED_NAME = '未分类';
  const JOB_HINTS = {
    job: '有单结束了：看下一条消息里的【任务通知】', inject: '用户插话了：看下一条消息里的【用户插话】', timeout: '等到时间了，还没结束',
    idle: '现在没有在跑的单', unknown: '这几个 ID 没有登记过（是 generation_submit / mj_generate 交出去的吗？）', reset: '换账号了，之前的单不再跟踪',
  };

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const cut = (s, n) => Array.from(text(s)).slice(0, n).join('');
  const fail = (code, message, extra) => Object.assign(new Error(message || code), { code }, extra || {});
  const schema = (properties, required) => ({ type: 'object', properties: properties || {}, required: required || [], additionalProperties: false });
  const box = { type: 'object', properties: { left: { type: 'number' }, top: { type: 'number' }, right: { type: 'number' }, bottom: { type: 'number' } }, required: ['left', 'top', 'right', 'bottom'], additionalProperties: false };
  const cleanTitle = (t) => text(t).replace(/[\u0000-\u001f\u007f]/g, ' ').trim().slice(0, 120);
  const IMAGE_FIELD = /base64|dataurl|bytes|pixels|rgba/i;
  function withoutImages(v, depth = 0) {
    if (typeof v === 'string') return v.length > 4000 ? '（' + v.length + ' 个字的数据，已省略）' : v;
    if (v === null || typeof v !== 'object' || depth > 8) return v;
    if (Array.isArray(v)) return v.slice(0, 40).map((x) => withoutImages(x, depth + 1));
    const out = {};
    for (const [k, x] of Object.entries(v)) if (!IMAGE_FIELD.test(k)) out[k] = withoutImages(x, depth + 1);
    return out;
  }

  function selectNote(r) {
    const shapes = (Array.isArray(r.selected) ? r.selected : []).map((x) => (x.shape === 'ellipse' ? '椭圆 ' : '矩形 ') + x.left + ',' + x.top + '～' + x.right + ',' + x.bottom + '（' + (x.right - x.left) + '×' + (x.bottom - x.top) + '）');
    return '柳青苗按坐标在 Photoshop 建了选区：' + shapes.join('；')
      + (r.fit === 'square' ? '，已做成正方形并往外多包物体长边的 ' + r.padPercent + '%' : '，按给的框原样建')
      + (Array.isArray(r.fitNotes) && r.fitNotes.length ? '（' + r.fitNotes.join('；') + '）' : '')
      + (r.verified ? '（已回读核对）' : '（这台 Photoshop 读不回选区，没法核对，请看一眼）')
      + '。没动像素和图层，可以 Ctrl+Z 撤销。';
  }

  // ── Preset edit history (the prompts before 柳青苗 changed them) ───────────────────────
  function historyKey() { const n = root.LUMIVANDER_STORAGE; try { return n && typeof n.key === 'function' ? n.key(HISTORY) : HISTORY; } catch (_) { return HISTORY; } }
  function readHistory() {
    try { const v = JSON.parse(root.localStorage.getItem(historyKey()) || '[]'); return Array.isArray(v) ? v.filter(isObject) : []; } catch (_) { return []; }
  }
  function pushHistory(p, nowIso) {
    const list = readHistory();
    list.unshift({ id: text(p.id), title: text(p.title), content: text(p.content), at: nowIso });
    try { root.localStorage.setItem(historyKey(), JSON.stringify(list.slice(0, HISTORY_MAX))); } catch (_) { /* storage full: the change still happened */ }
  }

  function build(ctx) {
    const c = isObject(ctx) ? ctx : {};
    const note = (t) => { if (typeof c.note === 'function') c.note(t); };
    const host = () => (typeof c.host === 'function' ? c.host() || {} : {});
    const now = typeof c.now === 'function' ? c.now : () => Date.now();
    const P = () => root.PRESETS || null;
    const store = () => { const s = P(); if (!s || typeof s.presets !== 'function') throw fail('PRESET_STORE_UNAVAILABLE', '预设库没加载'); return s; };
    const refreshList = () => { const U = root.PRESETUI; try { if (U && typeof U.refreshListOnly === 'function') U.refreshListOnly(); } catch (_) { /* the list catches up on its next draw */ } };
    const agent = (method) => {
      const w = root.uiwin;
      const a = w && w.agent;
      if (!a || typeof a[method] !== 'function') throw fail('AGENT_TOOLS_UNAVAILABLE', '当前桌面版本未连接 Agent 工具');
      return a[method].bind(a);
    };
    const confirm = (title, body, button) => (typeof c.confirm === 'function' ? c.confirm(title, body, button) : Promise.resolve(false));
    const declined = () => ({ ok: false, code: 'USER_DECLINED', message: '用户没有同意' });
    const agentPresets = () => root.K4AgentPresets || null;

    const categories = () => {
      const s = store();
      const list = typeof s.assets === 'function' ? s.assets() : [];
      const tool = s.TOOL_ID;
      return list.filter((a) => isObject(a) && a.id && a.id !== tool && a.id !== s.AGENT_INBOX_ID).map((a) => ({ id: a.id, name: text(a.name) || a.id }));
    };
    function resolveCategory(given) {
      const s = store();
      const unsorted = s.UNSORTED_ID || '__unsorted';
      const g = text(given).trim();
      if (!g) return { id: unsorted, name: UNSORTED_NAME };
      const list = categories();
      const hit = list.find((x) => x.id === g) || list.find((x) => x.name === g) || list.find((x) => x.name && (x.name.includes(g) || g.includes(x.name)));
      return hit || { id: unsorted, name: UNSORTED_NAME };
    }
    const categoryName = (id) => { const s = store(); if (!id || id === s.UNSORTED_ID) return UNSORTED_NAME; const hit = categories().find((x) => x.id === id); return hit ? hit.name : text(id); };
    const locked = (p) => { const s = store(); return !p || !!p._isFactory || p.category === s.AGENT_INBOX_ID || (typeof s.isToolKind === 'function' && !!p.kind && p.kind !== 'prompt' && s.isToolKind(p.kind)); };
    const plans = () => { const g = typeof c.plans === 'function' ? c.plans() : null; if (!g) throw fail('GENERATION_PLAN_UNAVAILABLE', '这个版本的软件不能准备生成计划'); return g; };
    const look = () => root.K4AgentLook || null;
    const semantic = () => root.K4SemanticSelection || null;
    const eagle = () => root.K4EagleUI || null;

    const tools = [
      // ── Agent workspace ──
      {
        name: 'software_list_files', label: '查软件文件', description: '查找软件文件',
        parameters: schema({ path: { type: 'string' }, recursive: { type: 'boolean' }, limit: { type: 'integer', minimum: 1, maximum: 200 } }, ['path']),
        run: async (a) => agent('listFiles')(a),
      },
      { name: 'software_read_file', label: '读软件文件', description: '读取软件文件', parameters: schema({ path: { type: 'string' } }, ['path']), run: async (a) => agent('readFile')({ path: a.path }) },
      {
        name: 'software_apply_changes', label: '先备份，再修改软件文件', description: '先备份，再修改软件文件',
        parameters: schema({
          reason: { type: 'string' },
          changes: { type: 'array', maxItems: 100, items: schema({ path: { type: 'string' }, operation: { type: 'string', enum: ['write', 'delete'] }, content: { type: 'string' } }, ['path', 'operation']) },
        }, ['reason', 'changes']),
        run: async (a) => {
          const changes = Array.isArray(a.changes) ? a.changes.slice(0, 100) : [];
          const apply = agent('applyChanges');
          const body = (text(a.reason).trim() || '修改软件界面') + '\n\n' + changes.map((x) => text(x && x.path)).join('\n') + '\n\n修改前会保存恢复节点，重新打开软件后加载修改。';
          if (!(await confirm('确认本次软件修改', body, '备份并修改'))) return declined();
          const r = await apply({ reason: text(a.reason), changes });
          if (isObject(r) && r.ok) {
            const list = isObject(r.diff) && Array.isArray(r.diff.changes) ? r.diff.changes : [];
            note('软件修改已保存。恢复节点：' + text(r.backupId) + list.map((x) => '\n' + text(x && x.status) + ' ' + text(x && x.path)).join(''));
          }
          return r;
        },
      },
      { name: 'software_backups', label: '看恢复节点', description: '列出软件恢复节点', parameters: schema(), run: async () => agent('listBackups')() },
      { name: 'software_upgrade_status', label: '看升级保留', description: '查看官方升级后的修改保留和冲突归档结果', parameters: schema(), run: async () => agent('upgradeStatus')() },
      { name: 'software_diff', label: '看改动', description: '查看恢复节点之后的改动', parameters: schema({ backupId: { type: 'string' } }, ['backupId']), run: async (a) => agent('diff')(text(a.backupId)) },
      {
        name: 'software_restore', label: '恢复软件备份节点', description: '恢复软件备份节点', parameters: schema({ backupId: { type: 'string' } }, ['backupId']),
        run: async (a) => {
          const rollback = agent('rollback');
          if (!(await confirm('恢复软件修改', '将恢复到所选节点；恢复前还会保存当前版本。用户图片和缓存不在恢复范围内。', '恢复'))) return declined();
          const r = await rollback({ backupId: text(a.backupId) });
          if (isObject(r) && r.ok) note('已恢复到节点 ' + text(a.backupId) + '。恢复前节点：' + text(r.beforeBackupId));
          return r;
        },
      },
      // ── Presets ──
      {
        name: 'preset_list', label: '找预设', description: '查找当前用户的预设', parameters: schema({ query: { type: 'string' } }),
        run: async (a) => {
          const s = store();
          const q = text(a.query).trim().toLowerCase();
          const visible = typeof s.visible === 'function' ? s.visible : () => true;
          const rows = s.presets().filter((p) => visible(p) && (!q || (text(p.title) + ' ' + text(p.content)).toLowerCase().includes(q))).slice(0, 100);
          return { presets: rows.map((p) => ({ id: p.id, title: p.title, kind: p.kind || 'prompt', category: categoryName(p.category), provider: p.provider })) };
        },
      },
      {
        name: 'preset_read', label: '读预设', description: '读取指定预设的提示词和公开参数', parameters: schema({ id: { type: 'string' } }, ['id']),
        run: async (a) => {
          const p = store().presetById(text(a.id));
          if (!p) return { ok: false, code: 'PRESET_NOT_FOUND', message: '没有这条预设（先 preset_list 查）' };
          return { id: p.id, title: p.title, kind: p.kind || 'prompt', content: p.content, category: categoryName(p.category), provider: p.provider, model: p.model };
        },
      },
      {
        name: 'preset_import', label: '导入预设',
        description: '把柳青苗写好的预设导入「Agent 预设区」：要给名字 name、写作时间 createdAt（带时区的 ISO 时间）、作者 author 和预设内容 preset；导入前先存一个预设恢复节点，同样的内容只导入一次。要直接存进用户自己的部位分组，用 preset_save。',
        parameters: schema({ name: { type: 'string' }, createdAt: { type: 'string' }, author: { type: 'string' }, preset: { type: 'object' } }, ['name', 'createdAt', 'author', 'preset']),
        run: async (a) => {
          const A = agentPresets();
          if (!A || typeof A.import !== 'function') return { ok: false, code: 'AGENT_PRESET_UNAVAILABLE', message: '这个版本的软件没有 Agent 预设区' };
          const r = await A.import({ name: a.name, createdAt: a.createdAt, author: a.author, preset: a.preset });
          if (isObject(r) && r.ok && r.imported) note('预设已导入 Agent 预设区：' + text(r.preset && r.preset.title) + '。预设恢复节点：' + text(r.backupId));
          return r;
        },
      },
      {
        name: 'preset_backups', label: '看预设节点', description: '列出预设库恢复节点（与软件文件备份分开）', parameters: schema(),
        run: async () => { const A = agentPresets(); if (!A || typeof A.listBackups !== 'function') return { ok: false, code: 'AGENT_PRESET_UNAVAILABLE', message: '这个版本的软件没有 Agent 预设区' }; return A.listBackups(); },
      },
      {
        name: 'preset_categories', label: '看预设分组', description: '列出预设能放的部位分组（存预设、挪预设时用 id）', parameters: schema(),
        run: async () => {
          const s = P();
          if (!s || typeof s.assets !== 'function') return { ok: false, code: 'PRESET_STORE_UNAVAILABLE', message: '预设库没加载' };
          return { ok: true, categories: categories().concat([{ id: s.UNSORTED_ID || '__unsorted', name: UNSORTED_NAME }]) };
        },
      },
      {
        name: 'preset_save', label: '存预设',
        description: '和用户把提示词存成新预设一样：title 是名字，content 是提示词，原样照写（banana 提示词里的滑块和填空都保留），category 用 preset_categories 给的 id 或名字，空着就放「未分类」。',
        parameters: schema({ title: { type: 'string' }, content: { type: 'string' }, category: { type: 'string' } }, ['title', 'content']),
        run: async (a) => {
          const s = P();
          if (!s || typeof s.savePreset !== 'function') return { ok: false, code: 'PRESET_STORE_UNAVAILABLE', message: '预设库没加载' };
          const title = cleanTitle(a.title);
          if (!title) return { ok: false, code: 'PRESET_TITLE_REQUIRED', message: '得给预设起个名字' };
          if (!text(a.content).trim()) return { ok: false, code: 'PRESET_CONTENT_REQUIRED', message: '提示词是空的' };
          const cat = resolveCategory(a.category);
          const rec = { title, content: text(a.content), category: cat.id, kind: 'prompt', _isFactory: false, source: 'agent', author: '柳青苗' };
          if (typeof c.qwenOn === 'function' && c.qwenOn()) rec.presetSet = 'qwen';
          const saved = await s.savePreset(typeof s.normalizePreset === 'function' ? s.normalizePreset(rec) : rec);
          refreshList();
          note('已新建预设：' + title + '（' + cat.name + '）');
          return { ok: true, id: saved && saved.id, title, category: cat.id, categoryName: cat.name };
        },
      },
      {
        name: 'preset_update', label: '改预设',
        description: '改一条预设：只给要改的字段（title 名字、content 提示词、category 分组）。出厂预设和工具预设改不了。改提示词前旧内容会记下来，preset_trash op=revert 能退回。',
        parameters: schema({ id: { type: 'string' }, title: { type: 'string' }, content: { type: 'string' }, category: { type: 'string' } }, ['id']),
        run: async (a) => {
          const s = store();
          const p = s.presetById(text(a.id));
          if (!p) return { ok: false, code: 'PRESET_NOT_FOUND', message: '没有这条预设（先 preset_list 查）' };
          if (locked(p)) return { ok: false, code: 'PRESET_LOCKED', message: '这是出厂 / 工具预设或 Agent 收件箱里的，不能改；要改就 preset_save 另存一条' };
          const changed = [];
          const edit = { id: p.id, expectUpdatedAt: p.updatedAt };
          if (a.title !== undefined && a.title !== null) edit.title = a.title;
          let cat = null;
          if (a.category !== undefined && a.category !== null) { cat = resolveCategory(a.category); edit.category = cat.id; }
          if (edit.title !== undefined || edit.category !== undefined) {
            const r = await s.applyPresetEdits({ updates: [edit] });
            if (r && Array.isArray(r.conflicts) && r.conflicts.length) return { ok: false, code: 'PRESET_CHANGED_ELSEWHERE', message: '这条刚被别处改过，没覆盖；重新 preset_read 看一眼再改' };
            if (r && r.renamed) changed.push('名字');
            if (r && r.moved) changed.push('部位');
          }
          if (a.content !== undefined && a.content !== null && text(a.content) !== text(p.content)) {
            if (!text(a.content).trim()) return { ok: false, code: 'PRESET_CONTENT_REQUIRED', message: '提示词不能改成空的（要删就 preset_delete）' };
            const live = s.presetById(p.id) || p;
            pushHistory(live, new Date(now()).toISOString());
            await s.savePreset(Object.assign({}, live, { content: text(a.content), updatedAt: new Date(now()).toISOString() }));
            changed.push('提示词');
          }
          const after = s.presetById(p.id) || p;
          if (changed.length) { refreshList(); note('已修改预设「' + text(after.title) + '」：' + changed.join('、')); }
          return { ok: true, id: p.id, changed, title: after.title, category: after.category, categoryName: categoryName(after.category) };
        },
      },
      {
        name: 'preset_delete', label: '删预设',
        description: '删预设，可以一次删几条（ids）。删掉的进「最近删除」，30 天内能恢复；出厂预设和工具预设删不了。',
        parameters: schema({ ids: { type: 'array', minItems: 1, maxItems: 50, items: { type: 'string' } } }, ['ids']),
        run: async (a) => {
          const s = store();
          const ids = (Array.isArray(a.ids) ? a.ids : []).slice(0, 50).map(text);
          const missing = []; const lockedNames = []; const deletes = []; const names = [];
          for (const id of ids) {
            const p = s.presetById(id);
            if (!p) { missing.push(id); continue; }
            if (locked(p)) { lockedNames.push(text(p.title)); continue; }
            deletes.push({ id, expectUpdatedAt: p.updatedAt });
            names.push(text(p.title));
          }
          let deleted = 0; let conflicts = [];
          if (deletes.length) {
            const r = await s.applyPresetEdits({ deletes });
            deleted = Number(r && r.deleted) || 0;
            conflicts = r && Array.isArray(r.conflicts) ? r.conflicts : [];
          }
          const gone = names.filter((n) => !conflicts.includes(n));
          if (deleted > 0) {
            refreshList();
            note('已删除 ' + deleted + ' 条预设（在「最近删除」里，30 天内能恢复）：' + gone.slice(0, 5).join('、') + (gone.length > 5 ? '…' : ''));
          }
          return { ok: deleted > 0, deleted, names: gone, locked: lockedNames, missing, conflicts };
        },
      },
      {
        name: 'preset_trash', label: '最近删除 / 改动记录',
        description: '预设的后悔药：op=list 看最近删除的；op=restore 按 id 恢复（category 可以换个地方放）；op=history 看柳青苗改过的旧提示词；op=revert 按 historyIndex 把那次改动退回去。',
        parameters: schema({ op: { type: 'string', enum: ['list', 'restore', 'history', 'revert'] }, id: { type: 'string' }, category: { type: 'string' }, historyIndex: { type: 'integer', minimum: 0, maximum: 49 } }, ['op']),
        run: async (a) => {
          const s = store();
          if (a.op === 'list') {
            const trash = await s.loadTrash();
            return { ok: true, items: (Array.isArray(trash) ? trash : []).slice(0, 50).map((e) => ({ id: e.preset && e.preset.id, title: e.preset && e.preset.title, deletedAt: e.deletedAt, from: categoryName(e.fromCategory) })) };
          }
          if (a.op === 'restore') {
            const id = text(a.id).trim();
            if (!id) return { ok: false, code: 'PRESET_ID_REQUIRED', message: '要给 id（preset_trash op=list 看）' };
            const row = { id };
            if (a.category !== undefined && a.category !== null && text(a.category) !== '') row.category = resolveCategory(a.category).id;
            const r = await s.applyPresetEdits({ restores: [row] });
            if (!r || !(r.restored > 0)) return { ok: false, code: 'PRESET_NOT_IN_TRASH', message: '「最近删除」里没有这条（preset_trash op=list 看）' };
            refreshList();
            note('已从「最近删除」恢复预设：' + id);
            return { ok: true, restored: 1 };
          }
          if (a.op === 'history') {
            return { ok: true, items: readHistory().map((h, i) => ({ historyIndex: i, id: h.id, title: h.title, at: h.at, oldContent: cut(h.content, 400) })) };
          }
          if (a.op === 'revert') {
            const list = readHistory();
            const h = Number.isInteger(a.historyIndex) ? list[a.historyIndex] : undefined;
            if (!h) return { ok: false, code: 'PRESET_HISTORY_NOT_FOUND', message: '没有这条改动记录（preset_trash op=history 看）' };
            const live = s.presetById(h.id);
            if (!live) return { ok: false, code: 'PRESET_NOT_FOUND', message: '那条预设已经不在了（可能被删了，先 op=list / op=restore）' };
            pushHistory(live, new Date(now()).toISOString());
            await s.savePreset(Object.assign({}, live, { content: text(h.content), updatedAt: new Date(now()).toISOString() }));
            refreshList();
            note('已把预设「' + text(live.title) + '」的提示词退回到 ' + text(h.at) + ' 之前的版本');
            return { ok: true, id: live.id, reverted: true };
          }
          return { ok: false, code: 'PRESET_TRASH_OP_INVALID', message: 'op 只能是 list / restore / history / revert' };
        },
      },
      {
        name: 'preset_restore', label: '恢复预设', description: '经用户确认恢复指定预设节点，已有更新时拒绝覆盖', parameters: schema({ backupId: { type: 'string' } }, ['backupId']),
        run: async (a) => {
          const A = agentPresets();
          if (!A || typeof A.rollback !== 'function') return { ok: false, code: 'AGENT_PRESET_UNAVAILABLE', message: '这个版本的软件没有 Agent 预设区' };
          if (!(await confirm('恢复预设库', '恢复所选的预设修改节点。已有更新时会拒绝覆盖；软件代码和图片不在本次恢复范围内。', '恢复预设'))) return declined();
          const r = await A.rollback({ backupId: text(a.backupId), confirm: true });
          if (isObject(r) && r.ok) { refreshList(); note('已恢复预设库节点：' + text(a.backupId) + '；恢复前节点：' + text(r.beforeBackupId)); }
          return r;
        },
      },
      {
        name: 'software_help_search', label: '查说明书', description: '检索软件使用说明（尚未导入作者正式修图课程）', parameters: schema({ query: { type: 'string' } }),
        run: async (a) => {
          const k = host().knowledge;
          if (!isObject(k) || typeof k.search !== 'function') return { entries: [], message: '使用说明尚未加载' };
          return { entries: (k.search(text(a.query)) || []).slice(0, 12), authorCurriculumAvailable: false };
        },
      },
      // ── Generation and jobs ──
      {
        name: 'current_generation_status', label: '看生成状态', description: '读取当前生成设置与任务状态，不含密钥', parameters: schema(),
        run: async () => { const h = host(); return typeof h.status === 'function' ? h.status() : { ok: false, code: 'STATUS_UNAVAILABLE', message: '这个版本读不到生成状态' }; },
      },
      {
        name: 'generation_prepare', label: '准备生成',
        description: '按当前 Photoshop 画布或选区准备一份生成计划，只返回预设、部位、张数、费用和时间；不扣费、不生成。presetId 不给就用提示词框里载入的预设。',
        parameters: schema({ count: { type: 'integer', minimum: 1, maximum: 18 }, presetId: { type: 'string' } }, ['count']),
        run: async (a) => {
          const s = P();
          const id = text(a.presetId).trim();
          const p = id && s && typeof s.presetById === 'function' ? s.presetById(id) : null;
          const U = root.PRESETUI;
          const boxTitle = U && typeof U.currentTitle === 'function' ? text(U.currentTitle()) : '';
          const title = text(p && p.title) || boxTitle || '当前预设';
          return plans().prepare({ count: a.count, presetId: id || undefined, presetTitle: title });
        },
      },
      {
        name: 'generation_execute', label: '执行生成',
        description: '执行准备好的生成计划。逐步确认或开工前确认的模式会弹窗问用户；全自动模式直接执行（照样扣费，记在活动列表）。目标图或账号变了会拦下。',
        parameters: schema({ planId: { type: 'string' } }, ['planId']),
        run: async (a) => {
          const r = await plans().execute(text(a.planId));
          if (isObject(r) && r.cancelled) return { ok: false, cancelled: true, code: 'USER_DECLINED', message: '用户没有确认这份生成计划，没生成、没扣费' };
          if (isObject(r) && isObject(r.summary)) return Object.assign({ ok: r.ok !== false, taskId: text(a.planId) }, r.summary);
          return withoutImages(r);
        },
      },
      {
        name: 'generation_submit', label: '一批交出去',
        description: '把准备好的几份计划（可以是不同的图）一次交出去，马上返回；每单的 id 就是它的 planId。每单结束会在下一条消息里以【任务通知】告诉你（几张图、传没传回 PS、花费、失败原因），不用盯任务栏、不用 wait_seconds。一批只确认一次（全自动不问）；准备之后关掉或改了尺寸的图跳过、不扣费。几张图做同样处理：逐张切过去各准备一份，再一次交出去，交完先做别的事。',
        parameters: schema({ planIds: { type: 'array', minItems: 1, maxItems: 12, items: { type: 'string' } } }, ['planIds']),
        run: async (a) => {
          const g = plans();
          if (typeof g.submit !== 'function') return { ok: false, code: 'GENERATION_SUBMIT_UNAVAILABLE', message: '这个版本不能一批交出去' };
          const r = await g.submit(Array.isArray(a.planIds) ? a.planIds : []);
          if (isObject(r) && r.cancelled) return { ok: false, cancelled: true, code: 'USER_DECLINED', message: '用户没有确认这一批，没生成、没扣费' };
          return r;
        },
      },
      {
        name: 'jobs_wait', label: '等任务结束',
        description: '等 generation_submit 和 mj_generate 交出去的单结束。给 ids 只等这几个，不给就等任意一个；用户插话也会叫醒；没有在跑的单就马上返回。用它，不要用 wait_seconds。timeoutSeconds 默认 300，最多 900。',
        parameters: schema({ ids: { type: 'array', maxItems: 20, items: { type: 'string' } }, timeoutSeconds: { type: 'integer', minimum: 5, maximum: 900 } }),
        run: async (a) => {
          const j = typeof c.jobs === 'function' ? c.jobs() : null;
          if (!j || typeof j.wait !== 'function') return { ok: false, code: 'JOBS_UNAVAILABLE', message: '这个版本的软件没有任务登记处' };
          const secs = Math.min(900, Math.max(5, Number.isFinite(a.timeoutSeconds) ? Math.round(a.timeoutSeconds) : 300));
          const ids = Array.isArray(a.ids) ? a.ids.slice(0, 20).map((x) => text(x)).filter(Boolean) : [];
          const r = await j.wait({ ids: ids.length ? ids : undefined, timeoutMs: secs * 1000 });
          const woke = isObject(r) ? text(r.woke) : '';
          const running = typeof j.running === 'function' ? j.running().map((x) => ({ id: x.id, kind: x.kind, label: x.label, doc: x.doc, seconds: x.seconds })) : [];
          return { ok: true, woke, hint: JOB_HINTS[woke] || '', running };
        },
      },
      // ── Eagle ──
      {
        name: 'eagle_catalog', label: '查 Eagle',
        description: '读取已配对Eagle资料库的当前选中项或按关键词查找，只返回条目名称、标签和分类，不读取图片文件',
        parameters: schema({ query: { type: 'string' } }),
        run: async (a) => { const E = eagle(); if (!E || typeof E.catalog !== 'function') return { ok: false, code: 'EAGLE_UNAVAILABLE', message: '这个版本的软件没有 Eagle 归档' }; return E.catalog(text(a.query)); },
      },
      {
        name: 'eagle_archive_propose', label: 'Eagle 归档',
        description: '准备Eagle新增标签或移动分类清单，必须由用户在本机界面及Eagle中确认后执行；不能删除、改名或覆盖条目',
        parameters: schema({ itemIds: { type: 'array', minItems: 1, maxItems: 50, items: { type: 'string' } }, addTags: { type: 'array', items: { type: 'string' } }, fromFolderId: { type: 'string' }, toFolderId: { type: 'string' } }, ['itemIds']),
        run: async (a) => {
          const E = eagle();
          if (!E || typeof E.propose !== 'function') return { ok: false, code: 'EAGLE_UNAVAILABLE', message: '这个版本的软件没有 Eagle 归档' };
          return E.propose({ itemIds: a.itemIds, addTags: a.addTags, fromFolderId: a.fromFolderId, toFolderId: a.toFolderId });
        },
      },
      // ── Semantic selection and the canvas look ──
      {
        name: 'semantic_candidates', label: 'SAM 3 找东西',
        description: '用本机 SAM 3 按名字找东西：part 可以是 人物、服装、上衣、裤子、连衣裙、脸、头发、手、手臂、腿、鞋 这 11 个词，也可以是任意英文物体名（phone、bag、cable、hairpin）。返回的框是原图全分辨率像素坐标，带置信度。找不到就是找不到：不许拿别的东西顶替，先告诉用户。',
        parameters: schema({ part: { type: 'string' }, docId: { type: 'integer' } }, ['part']),
        run: async (a) => {
          const S = semantic();
          if (!S || typeof S.suggest !== 'function') return { ok: false, code: 'SEMANTIC_UNAVAILABLE', message: '这个版本的软件没有语义选区' };
          const r = await S.suggest({ part: text(a.part), docId: a.docId });
          const d = isObject(r) && isObject(r.document) ? r.document : null;
          const L = look();
          if (d && L && typeof L.remember === 'function') { try { L.remember({ docId: d.docId, docName: d.docName, width: d.width, height: d.height }); } catch (_) { /* the look asks again */ } }
          return r;
        },
      },
      {
        name: 'semantic_apply_selection', label: '给你挑候选',
        description: '把候选给用户看，让用户挑一个、确认外扩，再在 Photoshop 建选区；做成正方形并往外多包（marginPercent = 每边多包物体长边的百分之几，默认 15），预览里还能调。',
        parameters: schema({ candidateId: { type: 'string' }, marginPercent: { type: 'number', minimum: 0, maximum: 50 } }, ['candidateId']),
        run: async (a) => {
          const S = semantic();
          if (!S || typeof S.apply !== 'function') return { ok: false, code: 'SEMANTIC_UNAVAILABLE', message: '这个版本的软件没有语义选区' };
          const Core = root.K4AgentLookCore;
          let lastFit = null;
          const fit = (rect, pct, w, h) => {
            const margin = Math.min(50, Math.max(0, Number.isFinite(Number(pct)) ? Number(pct) : 15));
            if (!Core || typeof Core.squareFit !== 'function') return rect;
            const f = Core.squareFit(rect, w, h, { padPercent: margin, minPadPx: margin === 0 ? 0 : 24 });
            const width = f.right - f.left; const height = f.bottom - f.top;
            lastFit = { square: !!f.square, margin };
            return Object.assign({}, f, {
              caption: '将建立 ' + width + ' × ' + height + ' 像素' + (f.square ? '正方形' : '矩形') + ' · 往外多包物体长边的 ' + margin + '%（贴着画布边会整块往里挪）'
                + (Array.isArray(f.notes) && f.notes.length ? ' · ' + f.notes.join('；') : ''),
            });
          };
          const r = await S.apply({ candidateId: text(a.candidateId), confirm: true, marginPercent: Number.isFinite(a.marginPercent) ? a.marginPercent : 15, fit });
          if (isObject(r) && r.ok) {
            const margin = Number.isFinite(Number(r.marginPercent)) ? Number(r.marginPercent) : (lastFit ? lastFit.margin : 15);
            note('已在 Photoshop 建立确认过的选区：' + text(r.part) + '；' + (lastFit && lastFit.square ? '正方形，往外多包物体长边的 ' : '每边外扩 ') + margin + '%。尚未发起生成。');
          }
          return r;
        },
      },
      {
        name: 'canvas_look', label: '看画布',
        description: '看 Photoshop 画布（整张或 region 放大的一块），四周刻度和格线标的是原图像素坐标；marks 按红、蓝、黄、绿、粉画核对框。只读，不花积分，每看一次多发一张图给模型。',
        parameters: schema({ region: box, marks: { type: 'array', maxItems: 5, items: { type: 'object', properties: Object.assign({}, box.properties, { label: { type: 'string' }, shape: { type: 'string', enum: ['rect', 'ellipse'] } }), required: box.required, additionalProperties: false } }, docId: { type: 'integer' } }),
        run: async (a) => { const L = look(); if (!L) return { ok: false, code: 'AGENT_LOOK_UNAVAILABLE', message: '这个版本的软件没有看图模块' }; return L.look(a); },
      },
      {
        name: 'docs_sheet', label: '所有图一览',
        description: '把所有打开的图拼成一张总览，不用切文档；每格左上角黄色数字是 index，docs 里对应 docId。找图先看总览，再用 canvas_look 带 docId 看细节；最多 24 张。',
        parameters: schema({ docIds: { type: 'array', maxItems: 24, items: { type: 'integer' } } }),
        run: async (a) => { const sh = root.K4AgentSheet; if (!sh || typeof sh.sheet !== 'function') return { ok: false, code: 'AGENT_SHEET_UNAVAILABLE', message: '这个版本的软件没有总览模块' }; return sh.sheet(a); },
      },
      {
        name: 'ps_select_shapes', label: '按坐标建选区',
        description: '按原图像素坐标的框在 Photoshop 建选区（mode add 是加到已有选区）。给贴身的框：每个框会做成正方形，每边往外多包物体长边的 padPercent%（默认 15，至少 10），推进画布内，总包住整个物体；按框选标准，目标约占选区一半（padPercent 约 50）、长边不超过 2048；framingCheck.ok 为 false 时按 suggestPadPercent 重建。只有用户明确要原样框才用 exact。只建选区：不动像素和图层、不花积分，可以 Ctrl+Z 撤销，会回读核对；坐标要来自 canvas_look（最好先用 marks 核对）或 semantic_candidates。',
        parameters: schema({ shapes: { type: 'array', minItems: 1, maxItems: 10, items: { type: 'object', properties: Object.assign({}, box.properties, { shape: { type: 'string', enum: ['rect', 'ellipse'] } }), required: box.required, additionalProperties: false } }, mode: { type: 'string', enum: ['replace', 'add'] }, docId: { type: 'integer' }, padPercent: { type: 'number', minimum: 10, maximum: 100 }, exact: { type: 'boolean' } }, ['shapes']),
        run: async (a) => {
          const L = look();
          if (!L) return { ok: false, code: 'AGENT_LOOK_UNAVAILABLE', message: '这个版本的软件没有看图模块' };
          const r = await L.select(a);
          if (isObject(r) && r.ok) note(selectNote(r));
          return r;
        },
      },
    ];
    return tools;
  }

  const K4AssistantPanelTools = Object.freeze({ build, selectNote, readHistory, HISTORY, JOB_HINTS });
  root.K4AssistantPanelTools = K4AssistantPanelTools;
  if (typeof module === 'object' && module.exports) module.exports = K4AssistantPanelTools;
})(typeof window !== 'undefined' ? window : globalThis);
