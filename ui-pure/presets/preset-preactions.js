/* K4PresetPreActionContract, K4PresetPreActions, K4PresetFieldHistory — two small services of
 * a preset. A pre-action gets Photoshop ready (tool, tool preset, colours) before the preset
 * is used; the plug-in confirms per document, so a confirmed document is never prepared
 * twice. Field history keeps what the user typed into a preset's free fields, per account,
 * and refuses anything that looks like a secret. */
(function (root) {
  'use strict';

  const TOOLS = Object.freeze([
    ['paintbrushTool', '画笔'], ['pencilTool', '铅笔'], ['eraserTool', '橡皮擦'],
    ['rectangleTool', '矩形形状'], ['ellipseTool', '椭圆形状'], ['lineTool', '直线 / 箭头'],
    ['customShapeTool', '自定形状'], ['patternStampTool', '图案图章'], ['marqueeRectTool', '矩形选框'],
    ['moveTool', '移动'],
  ].map(([id, label]) => Object.freeze({ id, label })));
  const TOOL_IDS = new Set(TOOLS.map((t) => t.id));
  const KEYS = new Set(['version', 'enabled', 'trigger', 'tool', 'toolPreset', 'foreground', 'background', 'packIds']);
  const TRIGGERS = new Set(['select', 'manual', 'beforeGenerate']);
  const HEX = /^#[0-9a-fA-F]{6}$/;
  const PACK = /^[A-Za-z0-9_-]{1,80}$/;
  const CONTROL = /[\u0000-\u001f]/;
  const PREPARE_TTL_MS = 8000;

  function fail(code, message) { const e = new Error(message); e.code = code; return e; }
  const invalid = (message) => fail('PREACTION_INVALID', message);
  const present = (v) => v !== undefined && v !== null && v !== '';

  // Plain in any realm: a setting may come from another window's parse.
  function isPlain(v) {
    if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
    const proto = Object.getPrototypeOf(v);
    return proto === null || Object.getPrototypeOf(proto) === null;
  }

  function normalize(setting) {
    if (setting === null || setting === undefined) return null;
    if (!isPlain(setting)) throw invalid('预设前置动作必须是对象');
    for (const k of Object.keys(setting)) if (!KEYS.has(k)) throw invalid('前置动作包含不支持的字段：' + k);
    if (setting.version !== 1 || !TRIGGERS.has(setting.trigger)) throw invalid('前置动作版本或触发时机无效');
    if (setting.enabled !== undefined && typeof setting.enabled !== 'boolean') throw invalid('前置动作启用值无效');
    const out = { version: 1, enabled: setting.enabled !== false, trigger: setting.trigger };
    if (present(setting.tool)) {
      if (!TOOL_IDS.has(setting.tool)) throw invalid('前置动作使用了未支持的 Photoshop 工具');
      out.tool = setting.tool;
    }
    if (setting.toolPreset !== undefined) {
      const p = typeof setting.toolPreset === 'string' ? setting.toolPreset.trim() : null;
      if (p === null || !p || p.length > 160 || CONTROL.test(p)) throw invalid('Photoshop 工具预设名称无效');
      if (!out.tool) throw invalid('选择形状或图案工具预设时，还需要指定对应工具');
      out.toolPreset = p;
    }
    for (const slot of ['foreground', 'background']) {
      if (!present(setting[slot])) continue;
      if (typeof setting[slot] !== 'string' || !HEX.test(setting[slot])) throw invalid('前景色 / 背景色必须是六位颜色值');
      out[slot] = setting[slot].toLowerCase();
    }
    if (setting.packIds !== undefined) {
      if (!Array.isArray(setting.packIds) || setting.packIds.length > 8) throw invalid('每个预设最多依赖八个图形包');
      const ids = [];
      for (const id of setting.packIds) {
        if (typeof id !== 'string' || !PACK.test(id)) throw invalid('图形包编号无效');
        if (!ids.includes(id)) ids.push(id);
      }
      out.packIds = ids;
    }
    if (out.enabled && !out.tool && !out.foreground && !out.background) throw invalid('启用前置动作时至少选择一种工具或颜色');
    return out;
  }

  function colorDescriptor(slot, hex) {
    const h = String(hex).replace('#', '');
    const ch = (i) => parseInt(h.slice(i, i + 2), 16);
    // "grain" is Photoshop's own key for the green channel.
    return { _obj: 'set', _target: [{ _ref: 'color', _property: slot + 'Color' }], to: { _obj: 'RGBColor', red: ch(0), grain: ch(2), blue: ch(4) } };
  }

  function commands(setting) {
    const s = normalize(setting);
    if (!s || !s.enabled) return [];
    const out = [];
    if (s.tool) out.push({ _obj: 'select', _target: [{ _ref: s.tool }], dontRecord: true, forceNotify: true });
    if (s.toolPreset) out.push({ _obj: 'select', _target: [{ _ref: 'toolPreset', _name: s.toolPreset }] });
    if (s.foreground) out.push(colorDescriptor('foreground', s.foreground));
    if (s.background) out.push(colorDescriptor('background', s.background));
    return out;
  }

  const K4PresetPreActionContract = Object.freeze({ TOOLS, normalize, commands, colorDescriptor });

  // ── runtime ─────────────────────────────────────────────────────────────────────
  let host = {};
  let revision = 0;
  let selectedId = null;
  let pending = null; // {signature, promise}
  let ready = null; // {signature, docId}
  let lastFailure = null; // {signature, error}

  const signatureOf = (preset, s) => String(preset && preset.id) + ':' + JSON.stringify(s);
  const report = (e) => {
    const err = root && root.ERR;
    if (err && typeof err.report === 'function') { try { err.report((e && e.code) || 'PREACTION_PS_FAILED', { message: e && e.message ? e.message : String(e) }); } catch (_) { /* the outlet must not fail a selection */ } }
  };

  async function link(action, params) {
    if (!host || typeof host.run !== 'function') throw fail('PREACTION_BRIDGE_REQUIRED', '请先连接 Photoshop 与 UXP 联动插件');
    const r = await host.run(action, params);
    if (!r || r.ok === false || r.success === false) {
      const e = r && r.error;
      throw fail((e && e.code) || (r && r.code) || 'PREACTION_PS_FAILED', (e && e.message) || (typeof e === 'string' && e) || (r && r.message) || 'Photoshop 没有确认前置动作');
    }
    return r.success === true && r.data !== undefined ? r.data : r;
  }
  async function documentInfo() {
    if (!host || typeof host.getDocument !== 'function') return link('ps.doc.info', {});
    return host.getDocument();
  }
  const hasDoc = (d) => !!d && d.hasDoc !== false && Number.isSafeInteger(d.id);

  async function prepare(preset, s, doc, rev) {
    if (!s || !s.enabled) return { applied: false, skipped: true };
    const d = doc || await documentInfo();
    if (rev !== undefined && rev !== revision) return { applied: false, superseded: true };
    if (!hasDoc(d)) throw fail('PREACTION_DOCUMENT_REQUIRED', '请先在 Photoshop 打开目标图片');
    const params = { preActions: s, presetId: preset && preset.id, docId: d.id, expiresAt: Date.now() + PREPARE_TTL_MS };
    if (d.name !== undefined) params.docName = d.name;
    if (d.width !== undefined) params.docWidth = d.width;
    if (d.height !== undefined) params.docHeight = d.height;
    const r = await link('ps.preset.prepare', params);
    if (!r || r.applied !== true || r.docId !== d.id) throw fail('PREACTION_VERIFY_FAILED', 'Photoshop 未确认目标文档的前置动作');
    if (rev === undefined || rev === revision) ready = { signature: signatureOf(preset, s), docId: d.id };
    return r;
  }

  function startPending(preset, s, doc) {
    const rev = revision;
    const signature = signatureOf(preset, s);
    const promise = prepare(preset, s, doc, rev).then((r) => r, (e) => {
      if (rev === revision) { lastFailure = { signature, error: e }; report(e); }
      throw e;
    }).finally(() => { if (pending && pending.promise === promise) pending = null; });
    pending = { signature, promise };
    return promise;
  }

  async function select(preset) {
    let s;
    try { s = normalize(preset && preset.preActions); } catch (e) { report(e); throw e; }
    const id = preset ? preset.id : null;
    const signature = signatureOf(preset, s);
    if (id !== null && id === selectedId) {
      if (pending && pending.signature === signature) return pending.promise;
      if (ready && ready.signature === signature) {
        const rev = revision;
        const d = await documentInfo();
        if (rev !== revision) return { applied: false, superseded: true };
        if (hasDoc(d) && d.id === ready.docId) return { applied: false, unchanged: true };
        ready = null; lastFailure = null; revision++;
        return startPending(preset, s, d);
      }
    }
    selectedId = id;
    ready = null; lastFailure = null; pending = null; revision++;
    if (!s || !s.enabled || s.trigger !== 'select') return { applied: false, skipped: true };
    return startPending(preset, s, null);
  }

  async function beforeGenerate(preset, doc) {
    const s = normalize(preset && preset.preActions);
    if (!s || !s.enabled || s.trigger === 'manual') return { applied: false, skipped: true };
    const signature = signatureOf(preset, s);
    if (s.trigger === 'select') {
      if (pending && pending.signature === signature) await pending.promise;
      // A failure at selection time blocks nothing until now: the generation tries once more.
      if (lastFailure && lastFailure.signature === signature) lastFailure = null;
    }
    const d = doc || await documentInfo();
    if (s.trigger === 'select' && ready && ready.signature === signature && hasDoc(d) && ready.docId === d.id) return { applied: false, ready: true };
    return prepare(preset, s, d);
  }

  async function manual(preset) {
    const s = normalize(preset && preset.preActions);
    return prepare(preset, s, null);
  }

  // ── editor dialog ───────────────────────────────────────────────────────────────
  function openEditor(preset) {
    const doc = root && root.document;
    if (!doc || !preset) return null;
    let stored;
    try { stored = normalize(preset.preActions) || { version: 1, enabled: false, trigger: 'select' }; } catch (e) { report(e); stored = { version: 1, enabled: false, trigger: 'select' }; }
    const el = (tag, cls, parent, text) => { const n = doc.createElement(tag); if (cls) n.className = cls; if (text !== undefined) n.textContent = text; if (parent) parent.appendChild(n); return n; };
    const mask = el('div', 'ppa-mask', doc.body);
    const box = el('div', 'ppa-dialog', mask);
    box.setAttribute('role', 'dialog');
    box.style.width = Math.min(460, (root.innerWidth || 492) - 32) + 'px';
    const bar = el('div', 'ppa-bar', box);
    el('div', 'ppa-title', bar, String(preset.title || '') + ' · 前置动作');
    const close = el('button', 'ppa-close', bar, '×'); close.type = 'button'; close.title = '关闭';
    const form = el('div', 'ppa-form', box);
    const row = (label) => { const r = el('label', 'ppa-row', form); el('span', 'ppa-label', r, label); return r; };
    const enabled = el('input', '', row('启用')); enabled.type = 'checkbox'; enabled.checked = !!stored.enabled;
    const trigger = el('select', '', row('执行时机'));
    for (const [v, t] of [['select', '选中预设时'], ['manual', '点击准备标注时'], ['beforeGenerate', '开始生成前']]) { const o = el('option', '', trigger, t); o.value = v; }
    trigger.value = stored.trigger;
    const tool = el('select', '', row('Photoshop 工具'));
    el('option', '', tool, '保持当前工具').value = '';
    for (const t of TOOLS) el('option', '', tool, t.label).value = t.id;
    tool.value = stored.tool || '';
    const toolPreset = el('input', '', row('形状 / 图案工具预设名称')); toolPreset.maxLength = 160; toolPreset.value = stored.toolPreset || '';
    const colour = (label, value, def) => {
      const r = row(label);
      const on = el('input', '', r); on.type = 'checkbox'; on.checked = !!value;
      const c = el('input', '', r); c.type = 'color'; c.value = value || def;
      return { on, c };
    };
    const fg = colour('前景色', stored.foreground, '#ff0000');
    const bg = colour('背景色', stored.background, '#00ff00');
    const packs = el('input', '', row('依赖图形包编号（逗号分隔）')); packs.value = (stored.packIds || []).join(',');
    const status = el('div', 'ppa-status', box);
    const buttons = el('div', 'ppa-buttons', box);
    const button = (text) => { const b = el('button', '', buttons, text); b.type = 'button'; return b; };
    const bInstall = button('安装图形包'), bRedGreen = button('红绿画笔'), bPrepare = button('准备标注'), bSave = button('保存'), bCancel = button('取消');
    let busy = false;
    const formValue = () => {
      const out = { version: 1, enabled: enabled.checked, trigger: trigger.value };
      if (tool.value) out.tool = tool.value;
      if (toolPreset.value.trim()) out.toolPreset = toolPreset.value;
      if (fg.on.checked) out.foreground = fg.c.value;
      if (bg.on.checked) out.background = bg.c.value;
      const ids = packs.value.split(',').map((x) => x.trim()).filter(Boolean);
      if (ids.length) out.packIds = ids;
      return normalize(out);
    };
    const finish = () => { doc.removeEventListener('keydown', onKey, true); mask.remove(); };
    function onKey(e) { if (e.key === 'Escape' && !busy) { e.preventDefault(); finish(); } }
    doc.addEventListener('keydown', onKey, true);
    const act = async (fn) => {
      if (busy) return;
      busy = true; for (const b of [bInstall, bRedGreen, bPrepare, bSave, bCancel]) b.disabled = true;
      status.textContent = '';
      try { await fn(); } catch (e) { status.textContent = e && e.message ? e.message : String(e); report(e); } finally {
        busy = false; for (const b of [bInstall, bRedGreen, bPrepare, bSave, bCancel]) b.disabled = false;
      }
    };
    bInstall.addEventListener('click', () => act(async () => {
      const r = await link('ps.graphics.installPack', { confirmed: true, packId: 'graphics_' + Date.now().toString(36) });
      if (r && r.cancelled) { status.textContent = '已取消安装。'; return; }
      if (!r || !r.installed || !r.pack) throw fail('GRAPHICS_INSTALL_FAILED', 'Photoshop 没有确认图形包安装');
      const ids = packs.value.split(',').map((x) => x.trim()).filter(Boolean);
      if (!ids.includes(r.pack.id)) ids.push(r.pack.id);
      packs.value = ids.join(',');
      status.textContent = String(r.pack.name || r.pack.id) + ' 已安装。';
    }));
    bRedGreen.addEventListener('click', () => {
      enabled.checked = true; trigger.value = 'select'; tool.value = 'paintbrushTool'; toolPreset.value = '';
      fg.on.checked = true; fg.c.value = '#ff0000'; bg.on.checked = true; bg.c.value = '#00ff00';
    });
    bPrepare.addEventListener('click', () => act(async () => {
      const r = await prepare(preset, formValue(), null);
      status.textContent = r && r.applied ? 'Photoshop 已确认工具与颜色。' : '前置动作未启用。';
    }));
    bSave.addEventListener('click', () => act(async () => {
      const s = formValue();
      const P = root.PRESETS;
      const current = (P && typeof P.presetById === 'function' && P.presetById(preset.id)) || preset;
      const next = Object.assign({}, current, { updatedAt: Date.now() });
      if (s) next.preActions = s; else delete next.preActions;
      const saved = P && typeof P.savePreset === 'function' ? await P.savePreset(next) : next;
      ready = null;
      if (typeof host.onSaved === 'function') host.onSaved(saved || next);
      finish();
    }));
    bCancel.addEventListener('click', () => { if (!busy) finish(); });
    close.addEventListener('click', () => { if (!busy) finish(); });
    // The top bar drags the dialog; it stays inside the window.
    bar.addEventListener('pointerdown', (e) => {
      if (e.target === close) return;
      const r = box.getBoundingClientRect();
      const dx = e.clientX - r.left, dy = e.clientY - r.top;
      const move = (m) => {
        const x = Math.max(0, Math.min((root.innerWidth || 0) - r.width, m.clientX - dx));
        const y = Math.max(0, Math.min((root.innerHeight || 0) - r.height, m.clientY - dy));
        box.style.position = 'fixed'; box.style.left = x + 'px'; box.style.top = y + 'px'; box.style.margin = '0';
      };
      const up = () => { doc.removeEventListener('pointermove', move); doc.removeEventListener('pointerup', up); };
      doc.addEventListener('pointermove', move); doc.addEventListener('pointerup', up);
    });
    return { close: finish, element: box };
  }

  const K4PresetPreActions = Object.freeze({
    configure(h) { host = h || {}; },
    select,
    beforeGenerate,
    manual,
    openEditor,
    listPacks: () => link('ps.graphics.listPacks', {}),
  });

  // ── field history ───────────────────────────────────────────────────────────────
  const LIMITS = Object.freeze({ fields: 500, values: 20, value: 4096 });
  const TEXT_MAX = 600000;
  const FIELD_SECRET = /api.?key|token|password|secret|authorization|credential|密钥|密码|令牌|验证码/i;
  const VALUE_SECRET = [/sk-[A-Za-z0-9_-]{12,}/, /bearer\s+[A-Za-z0-9._~+/=-]+/i, /-----BEGIN [A-Z ]*PRIVATE KEY-----/];
  let historyEpoch = 0;
  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => { historyEpoch++; });

  const historyKey = () => { const s = root && root.LUMIVANDER_STORAGE; return s && typeof s.key === 'function' ? s.key('preset.field-history.v1') : 'preset.field-history.v1'; };
  const allowed = (field) => typeof field === 'string' && field.length >= 1 && field.length <= 160 && !FIELD_SECRET.test(field);
  function keepValue(v) {
    if (typeof v === 'number' && Number.isFinite(v)) v = String(v);
    if (typeof v !== 'string' || !v.trim() || v.length > LIMITS.value) return null;
    return VALUE_SECRET.some((re) => re.test(v)) ? null : v;
  }
  const storage = () => root && root.localStorage;
  function readRows() {
    let rows = [];
    try { rows = JSON.parse(storage().getItem(historyKey()) || '[]'); } catch (_) { rows = []; }
    if (!Array.isArray(rows)) return [];
    return rows.filter((r) => r && typeof r.presetId === 'string' && allowed(r.field) && Array.isArray(r.values))
      .map((r) => ({ presetId: r.presetId, field: r.field, updatedAt: Number(r.updatedAt) || 0, values: r.values.filter((v) => v && typeof v.value === 'string').slice(0, LIMITS.values) }));
  }
  function writeRows(rows) {
    rows = rows.filter((r) => r.values.length).sort((a, b) => b.updatedAt - a.updatedAt).slice(0, LIMITS.fields);
    let text = JSON.stringify(rows);
    while (rows.length && text.length > TEXT_MAX) { rows.pop(); text = JSON.stringify(rows); }
    storage().setItem(historyKey(), text);
    try { root.dispatchEvent(new root.CustomEvent('lumivander:field-history')); } catch (_) { /* a page without events still keeps the history */ }
  }

  const K4PresetFieldHistory = Object.freeze({
    limits: LIMITS,
    allowed,
    capture(presetId, fields) {
      if (typeof presetId !== 'string' || presetId.length < 1 || presetId.length > 256) return null;
      const out = [];
      for (const f of Array.isArray(fields) ? fields : []) {
        if (out.length >= 64) break;
        if (!f || f.sensitive || !allowed(f.field)) continue;
        const v = keepValue(f.value);
        if (v !== null) out.push({ field: f.field, value: v });
      }
      return { presetId, key: historyKey(), epoch: historyEpoch, fields: out };
    },
    record(snap) {
      if (!snap || snap.key !== historyKey() || snap.epoch !== historyEpoch) return { saved: 0, stale: true };
      if (!snap.fields.length) return { saved: 0, stale: false };
      const rows = readRows();
      const now = Date.now();
      for (const { field, value } of snap.fields) {
        let row = rows.find((r) => r.presetId === snap.presetId && r.field === field);
        if (!row) { row = { presetId: snap.presetId, field, values: [], updatedAt: now }; rows.push(row); }
        row.values = [{ value, savedAt: now }].concat(row.values.filter((v) => v.value !== value)).slice(0, LIMITS.values);
        row.updatedAt = now;
      }
      writeRows(rows);
      return { saved: snap.fields.length, stale: false };
    },
    list(presetId, field) {
      const row = readRows().find((r) => r.presetId === presetId && r.field === field);
      return row ? row.values.map((v) => ({ value: v.value, savedAt: v.savedAt })) : [];
    },
    remove(presetId, field, value) {
      const rows = readRows();
      const row = rows.find((r) => r.presetId === presetId && r.field === field);
      if (!row) return;
      row.values = value === undefined ? [] : row.values.filter((v) => v.value !== value);
      writeRows(rows);
    },
  });

  const out = { K4PresetPreActionContract, K4PresetPreActions, K4PresetFieldHistory };
  if (root) Object.assign(root, out);
  if (typeof module === 'object' && module.exports) module.exports = out;
})(typeof window !== 'undefined' ? window : null);
