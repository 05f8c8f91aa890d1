/* K4ProviderSettings — the "服务商与连接" block of the settings page: one press of "检查连接"
 * races the lines (AJI, MOMO in automatic mode), fetches the model list and asks for the
 * balance, each succeeding or failing on its own. The balance also refreshes at start, every
 * ten minutes while the page is open and on a click on the balance box; it is never invented.
 *
 * The connection fingerprint holds the API key, so it lives in this module's memory only:
 * status lines are matched to it through a WeakMap, never through an attribute or storage. */
(function (root) {
  'use strict';

  const BALANCE_KEY = 'k4.providerBalance.v1';
  const TIMER_MS = 600000;
  const START_REFRESH_MS = 1500;
  const RACE_TEXT = '正在测速：每条线路查一次余额，挑又快又有余额的那条（最多 12 秒）…';
  const UNTESTED = '尚未测试当前连接';
  const STALE_TEXT = '账号或连接已变化，旧测试结果已丢弃';
  const CONFIG_HINTS = ['请先填写', '请选择', '鉴权方式', '服务地址不得包含'];
  const PANEL = '.settings-panel[data-settings-zone="0"]';

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const doc = () => root.document;
  const pad = (n) => String(n).padStart(2, '0');
  const hhmm = (d) => pad(d.getHours()) + ':' + pad(d.getMinutes());
  const isConfigMessage = (m) => CONFIG_HINTS.some((h) => text(m).includes(h));

  let host = null;
  let probe = null;
  let balance = null;
  let catalog = null;
  let check = null;
  let checkSeq = 0;
  let refreshing = false;
  let refreshLanded = Promise.resolve();
  let checkWaiting = false;
  let balanceWaiting = false;
  let timer = null;
  let bound = false;
  const roots = new Set();
  const statusPrints = new WeakMap();
  const modelChanges = {};
  const lowWarned = {};

  function fail(message, code) {
    const e = new Error(message);
    e.code = code || 'PROVIDER_TEST_FAILED';
    return e;
  }
  function staleError(message) {
    const e = fail(message || STALE_TEXT);
    e.stale = true;
    return e;
  }

  function settings() { return (host && typeof host.settings === 'function' && host.settings()) || {}; }
  function runtime() { return (host && typeof host.runtime === 'function' && host.runtime()) || {}; }
  function backendBase() {
    const b = root.K4Backend;
    const s = b && typeof b.state === 'function' ? b.state() : null;
    return text((s && s.baseUrl) || (b && b.DEFAULT_BASE_URL)).replace(/\/+$/, '');
  }
  function storageContext() {
    const n = root.LUMIVANDER_STORAGE;
    const ns = n && typeof n.namespaceId === 'function' ? n.namespaceId() : 'anonymous';
    return ns + '|' + backendBase();
  }
  function fingerprint(rt) {
    const r = rt || runtime();
    return JSON.stringify([storageContext(), text(r.provider), text(r.connectionSlot), text(r.baseUrl), text(r.apiKey), text(r.protocol), text(r.authMode), text(r.endpoint)]);
  }
  function currentSlot() {
    const rt = runtime();
    if (rt.connectionSlot) return text(rt.connectionSlot);
    const s = settings();
    return s.provider === 'other' && s.otherConnection === 'grs' ? 'grs' : text(s.provider);
  }
  function configOf(rt) {
    const slot = text(rt.connectionSlot) || currentSlot();
    const conn = root.K4ProviderConnections;
    let baseUrl = text(rt.baseUrl).trim();
    if (!baseUrl && slot === 'grs' && conn) baseUrl = conn.GRS_DEFAULT_URL;
    return { connectionSlot: slot, provider: text(rt.provider), baseUrl, apiKey: text(rt.apiKey).trim(), protocol: text(rt.protocol), authMode: text(rt.authMode) };
  }
  function canQueryBalance(slot) {
    const b = root.K4ProviderBalance;
    return !!(b && b.canQuery(slot === undefined ? currentSlot() : slot));
  }

  // ── Storage ──
  function readBalances() {
    try {
      const v = JSON.parse(root.localStorage.getItem(BALANCE_KEY) || '{}');
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch (_) { return {}; }
  }
  function writeBalance(slot, record) {
    const all = readBalances();
    all[slot] = record;
    try { root.localStorage.setItem(BALANCE_KEY, JSON.stringify(all)); } catch (_) { /* the box still shows it */ }
  }
  function balanceFor(slot) {
    const r = readBalances()[slot === undefined ? currentSlot() : slot];
    return r && typeof r === 'object' ? r : null;
  }
  function modelsFor(slot) {
    const m = root.K4ProviderModels;
    return m ? m.modelsFor(slot === undefined ? currentSlot() : slot) : [];
  }

  function money(rec) {
    const n = Number(rec && rec.amount);
    if (!rec || rec.amount === null || rec.amount === undefined || !Number.isFinite(n)) return '—';
    if (rec.unit === 'pts') return Math.round(n).toLocaleString('en-US') + ' pts';
    // The relay's own figure with the symbol the users know; no conversion.
    if (rec.unit === 'usd') return '¥' + n.toFixed(2);
    return '—';
  }

  function fire(name, slot) {
    if (typeof root.dispatchEvent === 'function' && typeof root.CustomEvent === 'function') root.dispatchEvent(new root.CustomEvent(name, { detail: { slot } }));
  }

  // ── Page ──
  function all(selector) {
    const d = doc();
    return d ? Array.from(d.querySelectorAll(selector)) : [];
  }
  function setStatus(message, print) {
    for (const line of all('[data-provider-test-status]')) {
      line.textContent = message;
      statusPrints.set(line, print === undefined ? fingerprint() : print);
    }
  }
  function setBusy(on) {
    for (const b of all('[data-provider-test]')) b.disabled = !!on;
    for (const b of all('[data-provider-test-cancel]')) b.hidden = !on;
  }

  function paintBalance() {
    const slot = currentSlot();
    const rec = balanceFor(slot);
    for (const box of all('[data-provider-balance]')) {
      box.textContent = '';
      const part = (cls, content) => {
        const s = doc().createElement('span');
        s.className = 'provider-balance-' + cls;
        s.textContent = content;
        box.appendChild(s);
      };
      box.classList.add('provider-balance');
      if (!canQueryBalance(slot)) {
        box.dataset.state = 'none';
        box.removeAttribute('role');
        box.removeAttribute('tabindex');
        box.removeAttribute('title');
        part('label', '余额');
        part('value', '这个连接不提供余额查询');
        continue;
      }
      box.setAttribute('role', 'button');
      box.setAttribute('tabindex', '0');
      if (!rec || rec.amount === null || rec.amount === undefined) {
        box.dataset.state = 'unknown';
        box.title = '还没查过这个地址的余额';
        part('label', '余额');
        part('value', '尚未检查 —— 地址暂时不知道可不可用，点「检查连接」看一眼');
        continue;
      }
      box.dataset.state = 'known';
      const at = rec.at ? new Date(rec.at) : null;
      const valid = at && Number.isFinite(at.getTime());
      part('label', '余额');
      part('value', money(rec));
      if (rec.unlimited) part('extra', '不限量');
      if (rec.expiresAt) part('extra', '到期 ' + text(rec.expiresAt).slice(0, 10));
      if (rec.stale && valid) part('extra', '上次 ' + (at.getMonth() + 1) + '/' + at.getDate() + ' ' + hhmm(at));
      if (valid) part('time', hhmm(at));
      part('hint', '点一下刷新');
      box.title = '点一下刷新余额（上次查询 ' + (valid ? at.toLocaleString() : '未知') + '）';
    }
  }

  function paintNote() {
    const change = modelChanges[currentSlot()];
    const parts = [];
    const list = (ids) => ids.slice(0, 3).join('、') + (ids.length > 3 ? '…' : '');
    if (change && change.added.length) parts.push('新增 ' + change.added.length + ' 个（' + list(change.added) + '）');
    if (change && change.gone.length) parts.push('消失 ' + change.gone.length + ' 个（' + list(change.gone) + '）');
    for (const note of all('[data-provider-modelnote]')) {
      note.classList.add('provider-modelnote');
      note.hidden = !parts.length;
      note.textContent = parts.length ? '模型名单有变化：' + parts.join('；') + '（' + hhmm(new Date(change.at)) + '）' : '';
    }
  }

  function repaint() { paintBalance(); paintNote(); }

  // ── Errors ──
  function report(e) {
    const code = text(e && e.code) || 'PROVIDER_CATALOG_INVALID';
    if (/CANCELLED$/.test(code)) return null;
    const message = text(e && e.message ? e.message : e);
    const options = { message };
    if (code.startsWith('PROVIDER_TEST') || code.startsWith('PROVIDER_CATALOG')) options.resolveKey = 'provider-test';
    if (root.ERR && typeof root.ERR.report === 'function') return root.ERR.report(code, options);
    console.warn('[服务商] ' + code + '：' + message);
    return null;
  }
  function resolveCards() { if (root.ERR && typeof root.ERR.resolve === 'function') { try { root.ERR.resolve('provider-test'); } catch (_) {} } }

  // ── Balance ──
  function lowBalanceCheck(slot, rec) {
    const line = Number(settings().lowBalanceUSD);
    if (!(line > 0) || !rec || rec.unit !== 'usd' || rec.amount === null || !Number.isFinite(Number(rec.amount))) return;
    if (Number(rec.amount) >= line) { lowWarned[slot] = false; return; }
    if (lowWarned[slot]) return;
    lowWarned[slot] = true;
    const notice = {
      level: 'warn',
      title: '余额不足提醒',
      body: '当前余额 ' + money(rec) + '，已经低于你设的提醒线 ¥' + line.toFixed(2) + '。',
      detail: '这个提醒只在【余额掉到线下】时出现一次；充值回升、再跌破时会再提醒。\n地址与 Key 在设置卡 →「服务商与连接」，点余额框可以随时刷新。',
    };
    if (root.UI && typeof root.UI.notice === 'function') root.UI.notice(notice);
  }

  // Answers the new record, or null when nothing arrived.
  async function queryBalance(config, guard, quiet) {
    const slot = config.connectionSlot;
    refreshing = true;
    let landed;
    refreshLanded = new Promise((resolve) => { landed = resolve; });
    const earlier = balanceFor(slot);
    const hadAmount = !!(earlier && earlier.amount !== null && earlier.amount !== undefined);
    try {
      const r = await balance.check(config, guard);
      const rec = { unit: r.unit, amount: r.amount, at: r.checkedAt, unlimited: r.unlimited === true, expiresAt: text(r.expiresAt), source: text(r.source) };
      writeBalance(slot, rec);
      lowBalanceCheck(slot, rec);
      repaint();
      fire('lumivander:provider-balance', slot);
      return rec;
    } catch (e) {
      if (e && (e.stale || e.code === 'PROVIDER_BALANCE_CANCELLED')) throw e;
      if (typeof guard === 'function') guard();
      if (hadAmount) writeBalance(slot, Object.assign({}, earlier, { stale: true, staleAt: new Date().toISOString() }));
      else writeBalance(slot, { unit: 'usd', amount: null, at: null, failed: true, error: text(e && e.message) });
      repaint();
      if (!quiet) {
        setStatus('余额查询没成功：' + text(e && e.message) + (hadAmount ? '（上面显示的是上次的结果）' : ''));
        if (!hadAmount && e.code !== 'PROVIDER_BALANCE_RATE_LIMITED' && !isConfigMessage(e.message)) report(e);
      }
      return null;
    } finally {
      refreshing = false;
      landed();
    }
  }

  async function refreshBalance(reason, quiet) {
    if (!balance || refreshing || check) return null;
    const config = configOf(runtime());
    if (!canQueryBalance(config.connectionSlot)) return null;
    if (quiet && (!config.baseUrl || !config.apiKey)) return null;
    const print = fingerprint();
    const guard = () => { if (fingerprint() !== print) throw staleError(); };
    try { return await queryBalance(config, guard, !!quiet); } catch (_) { return null; }
  }

  // ── Check ──
  function panelRoots() {
    const out = new Set(all(PANEL));
    for (const r of roots) if (r.isConnected) out.add(r);
    return Array.from(out);
  }

  async function runSteps(opts) {
    const loud = opts.loud;
    const say = (m) => { if (loud) setStatus(m); };
    const s = settings();
    let rt = runtime();
    const slot0 = configOf(rt).connectionSlot;
    if ((slot0 === 'aji' || slot0 === 'momo') && s[slot0 + 'LineMode'] !== 'manual' && text(s[slot0 + 'Key']).trim() && host && typeof host.raceLines === 'function') {
      say(RACE_TEXT);
      try { await host.raceLines(); } catch (_) { /* the check goes on with the address there is */ }
    }
    rt = runtime();
    const config = configOf(rt);
    const slot = config.connectionSlot;
    if (!config.baseUrl) return { ok: false, slot, message: loud ? '请先填写服务地址，然后再点「检查连接」。' : '还没填服务地址', missing: true };
    if (!config.apiKey) return { ok: false, slot, message: loud ? '请先填写当前服务商的 API Key，然后再点「检查连接」。' : '还没填 Key', missing: true };

    const token = { print: fingerprint(rt), seq: ++checkSeq, cancelled: false };
    check = token;
    const current = () => check === token && fingerprint() === token.print;
    const guard = () => { if (!current()) throw staleError(loud ? STALE_TEXT : '连接在检查途中被改了，这次结果作废，再点一次'); };
    if ((slot === 'aji' || slot === 'momo') && root.K4SupplierModels) { try { Promise.resolve(root.K4SupplierModels.refresh(slot)).catch(() => {}); } catch (_) {} }
    if (loud) setBusy(true);
    const fragments = [];
    let imageCount = 0;
    let failure = '';
    let rec = null;
    try {
      say('正在请求当前服务商的模型列表…');
      try {
        const r = await probe.test(config, guard);
        if (loud) { setStatus(r.message, token.print); resolveCards(); }
        const models = root.K4ProviderModels;
        const change = models.save(slot, r.models);
        modelChanges[slot] = change.firstTime ? { gone: [], added: [], at: Date.now() } : { gone: change.gone, added: change.added, at: Date.now() };
        const g = models.group(r.models);
        imageCount = g.imageCount;
        fragments.push('生图模型 ' + g.imageCount + ' 个（另有 ' + g.otherCount + ' 个疑似，灰色可点选）');
        repaint();
        fire('lumivander:provider-models', slot);
      } catch (e) {
        if (e && e.stale) return { ok: false, slot, message: e.message, stale: true };
        if (!current()) return { ok: false, slot, message: loud ? STALE_TEXT : '连接在检查途中被改了，这次结果作废，再点一次', stale: true };
        const cancelled = e && e.code === 'PROVIDER_TEST_CANCELLED';
        failure = cancelled ? (loud ? '测试已取消' : '检查已取消') : (loud ? '测试未通过：' : '没通过：') + text(e && e.message);
        say(failure);
        if (loud && !cancelled && !isConfigMessage(e && e.message)) report(e);
        if (cancelled || token.cancelled) return { ok: false, slot, message: failure, cancelled: true };
      }
      if (canQueryBalance(slot)) {
        if (fragments.length) say(fragments.join(' · ') + ' · 正在查余额…');
        try { rec = await queryBalance(config, guard, true); } catch (e) {
          if (e && e.stale) return { ok: false, slot, message: e.message, stale: true };
          say('测试已取消');
          return { ok: false, slot, message: loud ? '测试已取消' : '检查已取消', cancelled: true };
        }
        if (!current()) return { ok: false, slot, message: STALE_TEXT, stale: true };
        fragments.push(rec ? '余额 ' + money(rec) : '余额没查到（看上面状态行的说明）');
      }
      if (fragments.length && !failure) say(fragments.join(' · ') + '\u3000（模型列表正常不代表生图已验证）');
      else if (fragments.length && failure && rec) say(fragments.join(' · ') + '\u3000（模型列表正常不代表生图已验证）');
      if (failure) return { ok: false, slot, message: failure, balance: rec };
      const extra = (imageCount > 0 ? ' · 生图模型 ' + imageCount + ' 个' : '') + (rec ? ' · 余额 ' + money(rec) : '');
      return { ok: true, slot, message: '连上了' + extra, imageCount, balance: rec };
    } finally {
      if (check === token) check = null;
      if (loud) setBusy(false);
    }
  }

  async function runCheck() {
    if (!host || check || (probe && probe.busy()) || refreshing) return null;
    if (typeof host.read === 'function') for (const r of panelRoots()) { try { host.read(r); } catch (_) {} }
    const r = await runSteps({ loud: true });
    if (r && r.missing) setStatus(r.message);
    return r;
  }

  // A press while a balance refresh (the page's own, at a timer or on showing the settings) is
  // on its way runs the check once that has landed, instead of being dropped without a word.
  function pressCheck() {
    if (check || (probe && probe.busy()) || checkWaiting) return;
    if (!refreshing) { runCheck(); return; }
    checkWaiting = true;
    refreshLanded.then(() => { checkWaiting = false; pressCheck(); });
  }

  async function checkNow() {
    if (!host) return { ok: false, slot: '', message: '设置模块还没就绪，等两秒再点一次' };
    if (check || (probe && probe.busy()) || refreshing) return { ok: false, slot: currentSlot(), message: '上一次检查还没结束，稍等再点' };
    const r = await runSteps({ loud: false });
    return { ok: r.ok, slot: r.slot, message: r.message, imageCount: r.imageCount || 0, balance: r.balance || null };
  }

  function cancel() {
    if (check) check.cancelled = true;
    if (probe) probe.cancel();
    if (balance) balance.cancel();
  }

  // ── Sync with the settings ──
  function changed() {
    const s = settings();
    const slot = currentSlot();
    for (const g of all('[data-provider-connection-slot]')) g.hidden = g.getAttribute('data-provider-connection-slot') !== slot;
    for (const c of all('[data-provider-other-choice]')) c.hidden = s.provider !== 'other';
    const switched = {};
    for (const g of all('[data-provider-connection-slot]')) {
      const id = g.getAttribute('data-provider-connection-slot');
      const gemini = text(s[id + 'Protocol'] || 'gemini') === 'gemini';
      for (const sel of Array.from(g.querySelectorAll('select[data-setting="' + id + 'AuthMode"]'))) {
        for (const o of Array.from(sel.options)) if (o.value === 'x-goog-api-key') o.disabled = !gemini;
        if (!gemini && (sel.value === 'x-goog-api-key' || s[id + 'AuthMode'] === 'x-goog-api-key')) { sel.value = 'bearer'; switched[id + 'AuthMode'] = 'bearer'; }
      }
    }
    if (Object.keys(switched).length) {
      Object.assign(s, switched);
      if (host && typeof host.apply === 'function') Promise.resolve().then(() => host.apply(switched)).catch(() => {});
    }
    const print = fingerprint();
    if (check && check.print !== print) cancel();
    for (const line of all('[data-provider-test-status]')) {
      const was = statusPrints.get(line);
      if (was !== undefined && was !== print) { line.textContent = UNTESTED; statusPrints.delete(line); }
    }
    repaint();
  }

  function syncFields() {
    const s = settings();
    for (const ctrl of all('[data-setting]')) {
      const key = ctrl.getAttribute('data-setting');
      if (!Object.prototype.hasOwnProperty.call(s, key) || ctrl === doc().activeElement) continue;
      if (ctrl.type === 'checkbox') ctrl.checked = s[key] === true;
      else if ('value' in ctrl && ctrl.value !== text(s[key])) ctrl.value = text(s[key]);
    }
    changed();
  }

  // ── Bindings, timer, catalogue ──
  function settingsShown() {
    const d = doc();
    if (!d || d.visibilityState === 'hidden') return false;
    // The first page is the one holding the check button, in whichever host shows it.
    const pages = new Set(all(PANEL));
    for (const b of all('[data-provider-test]')) pages.add(b.closest('.settings-panel') || b);
    return Array.from(pages).some((p) => p.isConnected && !p.closest('[hidden]')
      && (typeof p.checkVisibility === 'function' ? p.checkVisibility() : (!root.getComputedStyle || root.getComputedStyle(p).display !== 'none')));
  }

  // Like a press of 检查连接: a click while the page's own refresh is on its way asks again once
  // that has landed (it may have gone out with the key before the last save).
  function clickBalance() {
    if (!canQueryBalance() || check || balanceWaiting) return;
    setStatus('正在刷新余额…');
    if (refreshing) {
      balanceWaiting = true;
      refreshLanded.then(() => { balanceWaiting = false; clickBalance(); });
      return;
    }
    refreshBalance('click', false).then((rec) => { if (rec) setStatus('余额已刷新：' + money(rec)); });
  }

  function bind() {
    if (bound || !doc()) return;
    bound = true;
    const d = doc();
    d.addEventListener('click', (e) => {
      const t = e.target && e.target.closest ? e.target : null;
      if (!t) return;
      if (t.closest('[data-provider-test-cancel]')) { cancel(); return; }
      if (t.closest('[data-provider-test]')) { pressCheck(); return; }
      if (t.closest('[data-provider-balance]')) clickBalance();
    }, true);
    d.addEventListener('keydown', (e) => {
      const box = e.target && e.target.closest ? e.target.closest('[data-provider-balance]') : null;
      if (!box || (e.key !== 'Enter' && e.key !== ' ')) return;
      e.preventDefault();
      clickBalance();
    }, true);
    d.addEventListener('visibilitychange', () => { if (settingsShown()) refreshBalance('visible', true); });
    timer = root.setInterval(() => { if (settingsShown()) refreshBalance('timer', true); }, TIMER_MS);
    root.addEventListener('lumivander:storage-context', () => {
      check = null;
      for (const k of Object.keys(lowWarned)) delete lowWarned[k];
      if (probe) probe.cancel();
      if (catalog) catalog.invalidate();
    });
  }

  function ensureCatalog() { return catalog ? catalog.ensure() : Promise.resolve(null); }

  function mount(container) {
    if (!container) return;
    const panels = [];
    if (container.matches && container.matches(PANEL)) panels.push(container);
    if (container.querySelectorAll) panels.push(...container.querySelectorAll(PANEL));
    if (!panels.length && container.querySelector && container.querySelector('[data-provider-test], [data-provider-catalog-host]')) panels.push(container);
    for (const p of panels) roots.add(p);
    if (catalog) for (const p of panels) for (const h of Array.from(p.querySelectorAll('[data-provider-catalog-host]'))) catalog.mount(h);
    bind();
    changed();
    if (catalog && panels.length) ensureCatalog();
  }

  function configure(h) {
    host = h || {};
    const http = host.http || (root.uiwin && root.uiwin.http) || null;
    probe = root.K4ProviderProbe.create({ http });
    balance = root.K4ProviderBalance.create({ http });
    if (root.K4ProviderCatalog) {
      catalog = root.K4ProviderCatalog.create({
        context: storageContext,
        settings,
        fetch: () => (typeof host.recommendations === 'function' ? host.recommendations() : root.K4Backend.providerRecommendations()),
        confirm: (spec) => host.confirm(spec),
        apply: async (patch) => { await host.apply(patch); syncFields(); },
        report,
        openExternal: (url) => (typeof host.openExternal === 'function' ? host.openExternal(url) : (root.uiwin && root.uiwin.openExternalUrl ? root.uiwin.openExternalUrl(url) : false)),
      });
    }
    for (const p of all(PANEL)) mount(p);
    bind();
    root.setTimeout(() => { refreshBalance('start', true); }, START_REFRESH_MS);
  }

  function dispose() {
    if (timer) root.clearInterval(timer);
    timer = null;
  }

  const K4ProviderSettings = {
    configure, mount, changed, report, syncFields, checkNow, runCheck, cancel, modelsFor, balanceFor, refreshBalance,
    canQueryBalance, ensureCatalog, money, dispose, BALANCE_KEY,
    catalog: () => catalog,
  };
  root.K4ProviderSettings = K4ProviderSettings;
  if (typeof module === 'object' && module.exports) module.exports = K4ProviderSettings;
})(typeof window !== 'undefined' ? window : globalThis);
