/* K4EagleUI — the "Eagle 归档" tab: pick Eagle items, add tags, move them between folders,
 * review the list, confirm it, and keep the receipt Eagle's archive plug-in reports back. The
 * page never touches Eagle's files: the plug-in serves a small HTTP interface on 127.0.0.1 and
 * the page reaches it through the back end's relay, straight and never through a proxy, since
 * every request carries the session's pairing key as a bearer token. The key lives in page
 * memory only and never reaches a log, an error detail or a report. Any change needs two
 * confirmations: the list here, and the plug-in's own question inside Eagle. */
(function (root) {
  'use strict';

  const BASE = 'http://127.0.0.1:41596/v1';
  const TIMEOUT_MS = 180000;
  const KEY_PATTERN = /^[0-9a-f]{48}$/;
  const ROW_LABELS = { applied: '已核对', pending: '未执行', failed: '失败', uncertain: '结果待重新读取', conflict: '已被其它操作修改', unavailable: '无法读取', saving: '待核对' };
  const TITLES = { EAGLE_UNAVAILABLE: 'Eagle 当前不可用', EAGLE_ARCHIVE_FAILED: 'Eagle 归档未全部完成', EAGLE_ACCOUNT_CHANGED: 'Eagle 操作期间账号已切换' };

  let key = '';
  const state = { connected: false, library: '', items: [], folders: [], plan: null, receipts: [], busy: false, message: '', generation: 0 };
  let mounted = null;

  function fail(code, message, extra) {
    const e = new Error(message);
    e.code = code;
    if (extra) Object.assign(e, extra);
    return e;
  }
  const str = (v) => (v === null || v === undefined ? '' : String(v));

  async function request(method, path, body) {
    if (!key) throw fail('EAGLE_PAIRING_REQUIRED', '请先连接 Eagle 归档插件');
    const http = root.uiwin && root.uiwin.http;
    if (!http || typeof http.fetch !== 'function') throw fail('EAGLE_UNAVAILABLE', 'Eagle 归档需要桌面软件');
    const generation = state.generation;
    let reply = null;
    let relayError = '';
    try {
      reply = await http.fetch({
        url: BASE + path, method, direct: true, timeoutMs: TIMEOUT_MS,
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + key },
        body: method === 'POST' ? JSON.stringify(body || {}) : null,
      });
    } catch (e) { relayError = e && (e.message || e.error) ? String(e.message || e.error) : str(e); }
    if (generation !== state.generation) throw fail('EAGLE_ACCOUNT_CHANGED', '账号或连接已切换，请重新连接 Eagle');
    let data = {};
    if (reply && str(reply.body).trim()) {
      try { data = JSON.parse(reply.body); } catch (_) { throw fail('EAGLE_RESPONSE_INVALID', 'Eagle 归档插件返回无效数据'); }
      if (!data || typeof data !== 'object' || Array.isArray(data)) throw fail('EAGLE_RESPONSE_INVALID', 'Eagle 归档插件返回无效数据');
    }
    if (!reply || reply.ok === false || data.ok === false) {
      throw fail(str(data.code) || 'EAGLE_UNAVAILABLE', str(data.message) || relayError || (reply && reply.error ? str(reply.error) : '') || 'Eagle 没有确认操作结果',
        { receipt: data.receipt, cancelled: data.cancelled === true });
    }
    return data;
  }

  function forget() {
    key = '';
    state.generation += 1;
    Object.assign(state, { connected: false, library: '', items: [], folders: [], plan: null, receipts: [], busy: false, message: '' });
  }
  function disconnect() { forget(); redraw(); }

  async function connect(code) {
    const text = str(code);
    if (!KEY_PATTERN.test(text)) throw fail('EAGLE_PAIRING_REQUIRED', '连接码无效，请使用 Eagle 归档插件本次显示的连接码');
    forget();
    key = text;
    const status = await request('GET', '/status');
    if (status.protocol !== 1 || !Array.isArray(status.capabilities) || !status.capabilities.includes('move-folder')) {
      forget();
      throw fail('EAGLE_PROTOCOL_MISMATCH', 'Eagle 归档插件版本不兼容');
    }
    state.connected = true;
    state.library = str(status.library);
    return load('');
  }

  async function load(query) {
    const data = await request('GET', '/catalog?query=' + encodeURIComponent(str(query)));
    if (!Array.isArray(data.items) || !Array.isArray(data.folders)) throw fail('EAGLE_RESPONSE_INVALID', 'Eagle 条目或分类列表无效');
    state.items = data.items;
    state.folders = data.folders;
    if (data.library !== undefined) state.library = str(data.library);
    state.plan = null;
    state.message = data.truncated ? '结果超过 100 项，请缩小关键词范围。' : data.selection ? 'Eagle 当前选中 ' + data.items.length + ' 项' : '找到 ' + data.items.length + ' 项';
    const rec = await request('GET', '/receipts');
    if (!Array.isArray(rec.receipts)) throw fail('EAGLE_RESPONSE_INVALID', '归档记录无效');
    state.receipts = rec.receipts;
    redraw();
    return { library: state.library, items: state.items, folders: state.folders, truncated: data.truncated === true };
  }

  async function prepare(input) {
    const a = input || {};
    const data = await request('POST', '/prepare', {
      itemIds: Array.isArray(a.itemIds) ? a.itemIds.map(str) : [],
      addTags: Array.isArray(a.addTags) ? a.addTags.map((t) => str(t).trim()).filter(Boolean) : [],
      fromFolderId: str(a.fromFolderId), toFolderId: str(a.toFolderId),
    });
    if (!data.plan || !Array.isArray(data.plan.rows)) throw fail('EAGLE_RESPONSE_INVALID', '归档清单无效');
    state.plan = data.plan;
    state.message = '请核对条目、标签和分类';
    redraw();
    return data.plan;
  }

  function putReceipt(receipt) {
    if (!receipt || typeof receipt !== 'object') return;
    state.receipts = [receipt].concat(state.receipts.filter((r) => !r || r.id !== receipt.id));
  }

  async function commit() {
    if (!state.plan || state.busy) return null;
    const generation = state.generation;
    state.busy = true;
    state.message = '等待 Eagle 确认及返回结果';
    redraw();
    try {
      const data = await request('POST', '/commit', { planId: state.plan.id });
      state.plan = null;
      putReceipt(data.receipt);
      const rows = data.receipt && Array.isArray(data.receipt.rows) ? data.receipt.rows.length : 0;
      state.message = 'Eagle 已返回并核对 ' + rows + ' 项';
      return data.receipt || null;
    } catch (e) {
      if (generation === state.generation) {
        if (e.receipt) { putReceipt(e.receipt); state.plan = null; }
        if (e.cancelled) { state.message = '已取消，未写入'; return null; }
      }
      throw e;
    } finally {
      if (generation === state.generation) state.busy = false;
      redraw();
    }
  }

  function retry(receipt) {
    const r = receipt || {};
    return prepare({
      itemIds: (Array.isArray(r.rows) ? r.rows : []).filter((row) => row && row.status !== 'applied').map((row) => row.id),
      addTags: Array.isArray(r.addTags) ? r.addTags : [],
      fromFolderId: r.fromFolder && r.fromFolder.id, toFolderId: r.toFolder && r.toFolder.id,
    });
  }

  async function propose(input) {
    if (!state.connected) throw fail('EAGLE_PAIRING_REQUIRED', '请先在 Eagle 归档页连接本次插件会话');
    const generation = state.generation;
    const S = root.K4ProjectSchedule;
    if (S && typeof S.open === 'function') await S.open('eagle');
    if (generation !== state.generation) throw fail('EAGLE_ACCOUNT_CHANGED', '账号已切换');
    const plan = await prepare(input);
    return { status: 'awaiting_user_confirmation', count: plan.rows.length, library: state.library };
  }

  function report(e) {
    const code = e && e.code === 'EAGLE_ACCOUNT_CHANGED' ? 'EAGLE_ACCOUNT_CHANGED' : 'EAGLE_ARCHIVE_FAILED';
    state.message = (e && e.message) || 'Eagle 归档失败';
    const ERR = root.ERR;
    if (ERR && typeof ERR.report === 'function') {
      try { ERR.report(code, { title: TITLES[code], message: state.message, area: 'Eagle归档' }); } catch (_) {}
    }
    redraw();
  }

  // ── Drawing ──
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const markup = '<section class="eagle-archive"><h3>Eagle 归档</h3><div data-eagle-body></div></section>';
  const folderName = (id) => { const f = state.folders.find((x) => x && x.id === id); return f ? str(f.name) : str(id); };
  const folderList = (ids) => (Array.isArray(ids) && ids.length ? ids.map(folderName).join('、') : '无');

  function redraw() { if (mounted && mounted.target.isConnected) draw(mounted); }

  function draw(m) {
    const body = m.target;
    body.textContent = '';
    // No heading of its own: the level-3 card's title and the dialog's tab already name the page.
    const section = el('section', 'eagle-archive', body);
    const codeLabel = el('label', 'ps-field', section, '本次连接码');
    const code = el('input', '', codeLabel); code.type = 'password'; code.maxLength = 48; code.autocomplete = 'off'; code.dataset.eagle = 'code';
    const queryLabel = el('label', 'ps-field', section, '查找条目');
    const query = el('input', '', queryLabel); query.maxLength = 160; query.placeholder = '留空读取 Eagle 当前选中项'; query.dataset.eagle = 'query';
    query.value = m.query || '';
    query.addEventListener('input', () => { m.query = query.value; });
    const acts = el('div', 'ps-actions', section);
    const act = (parent, label, run, name) => {
      const b = el('button', 'ps-btn', parent, label); b.type = 'button';
      if (name) b.dataset.eagleAction = name;
      b.addEventListener('click', () => {
        if (mounted !== m || state.busy) return;
        Promise.resolve().then(run).catch(report);
      });
      return b;
    };
    act(acts, '连接归档插件', () => { const v = code.value; code.value = ''; return connect(v); }, 'connect');
    act(acts, '读取条目', () => load(query.value), 'load');
    act(acts, '断开', () => disconnect(), 'disconnect');
    el('div', 'ps-status eagle-status', section, (state.connected ? '资料库：' + state.library + ' · ' : '') + state.message);
    if (!state.connected) return;

    const tagLabel = el('label', 'ps-field', section, '新增标签');
    const tags = el('input', '', tagLabel); tags.maxLength = 2000; tags.placeholder = '逗号分隔'; tags.dataset.eagle = 'tags';
    const folderSelect = (label, none) => {
      const l = el('label', 'ps-field', section, label);
      const s = el('select', '', l);
      const o = el('option', '', s, none); o.value = '';
      for (const f of state.folders) { const x = el('option', '', s, str(f.name) + ' [' + str(f.id) + ']'); x.value = str(f.id); }
      return s;
    };
    const toFolder = folderSelect('目标分类', '分类保持不变');
    const fromFolder = folderSelect('移出分类', '保留现有分类');
    let linked = new Set();
    try {
      const p = m.projectId && root.K4ProductData ? root.K4ProductData.getProject(m.projectId) : null;
      if (p) linked = new Set(p.items.map((i) => str(i.eagleId)).filter(Boolean));
    } catch (_) { linked = new Set(); }
    const list = el('div', 'eagle-items', section);
    const boxes = [];
    for (const item of state.items) {
      const row = el('label', 'eagle-item', list);
      const box = el('input', '', row); box.type = 'checkbox'; box.value = str(item.id);
      box.checked = linked.has(str(item.id));
      el('span', '', row, str(item.name) + ' [' + str(item.id) + '] · ' + folderList(item.folders) + (Array.isArray(item.tags) && item.tags.length ? ' · ' + item.tags.join('、') : ''));
      boxes.push(box);
    }
    act(section, '查看所选条目清单', () => prepare({
      itemIds: boxes.filter((b) => b.checked).map((b) => b.value),
      addTags: tags.value.split(/[,，]/), toFolderId: toFolder.value, fromFolderId: fromFolder.value,
    }), 'prepare');

    const plan = state.plan;
    if (plan) {
      const box = el('div', 'eagle-plan', section);
      el('div', 'eagle-plan-head', box, '待确认：' + plan.rows.length + ' 项');
      el('div', '', box, str(plan.library || state.library));
      el('div', '', box, '新增标签：' + (Array.isArray(plan.addTags) && plan.addTags.length ? plan.addTags.join('、') : '无'));
      el('div', '', box, '目标分类：' + (plan.toFolder ? str(plan.toFolder.name) : '保持不变'));
      el('div', '', box, '移出分类：' + (plan.fromFolder ? str(plan.fromFolder.name) : '保留现有分类'));
      for (const r of plan.rows) {
        const before = r.before || {};
        el('div', 'eagle-plan-row', box, str(before.name) + ' [' + str(r.id) + '] ' + folderList(before.folders) + ' → ' + folderList(r.after && r.after.folders));
      }
      const pa = el('div', 'ps-actions', box);
      act(pa, '取消清单', () => { state.plan = null; state.message = ''; redraw(); }, 'cancel-plan');
      const go = act(pa, '确认并提交 Eagle', () => commit(), 'commit');
      go.disabled = state.busy;
    }
    if (state.receipts.length) {
      const rec = el('div', 'eagle-receipts', section);
      el('h4', '', rec, '本机归档记录');
      for (const r of state.receipts) {
        const one = el('div', 'eagle-receipt', rec);
        one.dataset.status = str(r.status);
        el('div', '', one, str(r.createdAt) + ' · ' + (r.status === 'completed' ? '已核对完成' : '有未完成项'));
        for (const row of Array.isArray(r.rows) ? r.rows : []) {
          el('div', 'eagle-receipt-row', one, str(row.before && row.before.name) + ' [' + str(row.id) + '] ' + (ROW_LABELS[row.status] || str(row.status))).dataset.status = str(row.status);
        }
        if (r.status !== 'completed') act(one, '重新准备未完成项', () => retry(r), 'retry');
      }
    }
  }

  function mount(target, options) {
    const m = { target, projectId: options && options.projectId ? String(options.projectId) : '', query: '' };
    mounted = m;
    draw(m);
    return () => { if (mounted === m) mounted = null; };
  }

  if (root && typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => { forget(); mounted = null; });

  const K4EagleUI = Object.freeze({
    markup, mount, load, catalog: load, disconnect, propose,
    connected: () => state.connected,
  });
  if (root) root.K4EagleUI = K4EagleUI;
})(typeof window !== 'undefined' ? window : null);
