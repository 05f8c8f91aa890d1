/* K4CloudPresets — pulls the online service's official presets and the cloud preset library
 * after sign-in or an account switch, every 30 minutes while signed in, and on request, and
 * lets the preset store merge them (only what is new is added, only what the user has not
 * changed is replaced). It speaks up only when something changed or when the user asked; a
 * broken official feed never holds back the library. */
(function (root) {
  'use strict';

  const EVERY_MS = 1800000;
  const SWITCH_DELAY_MS = 1500;
  const CODES = {
    CLOUD_PRESETS_SYNC_FAILED: { severity: 'L2', level: 'warn', title: '云端预设没拉下来', advice: '检查网络后点「重试」。已经在本机的预设照常能用。' },
    CLOUD_PRESETS_LOGIN_REQUIRED: { severity: 'L2', level: 'warn', title: '先登录再同步云端预设', advice: '云端预设要登录平台账号才能拉。' },
    CLOUD_PRESETS_NEED_ACTIVITY: { severity: 'L2', level: 'warn', title: '需要先打开「把我算进正在陪你修图」', advice: '你关掉了这个开关，所以云端预设不再同步（已经下载的照常能用）。点「去打开」到社区卡打开它，打开后会马上同步一次。' },
  };
  if (root.ERR && typeof root.ERR.register === 'function') for (const [code, row] of Object.entries(CODES)) root.ERR.register(code, row);

  let running = null;
  let last = null;
  let lastAccount = '';
  let switchTimer = 0;
  let tickTimer = 0;
  let watching = false;

  const B = () => root.K4Backend;
  const messageOf = (e) => (e && e.message ? e.message : String(e));
  const num = (v) => Number(v) || 0;
  function snapshot() { const b = B(); try { return b && typeof b.state === 'function' ? b.state() || {} : {}; } catch (_) { return {}; } }
  function accountKey(snap) {
    const s = snap || {};
    if (!s.signedIn || !s.account) return '';
    const id = s.account.id !== undefined && s.account.id !== null && s.account.id !== '' ? s.account.id : s.account.email;
    return id === undefined || id === null ? '' : String(id);
  }
  const namespace = () => { const S = root.LUMIVANDER_STORAGE; return S && typeof S.namespaceId === 'function' ? S.namespaceId() : ''; };
  function changedError() { const e = new Error('账号已切换，云端预设同步已停止'); e.code = 'BACKUP_ACCOUNT_CHANGED'; return e; }
  function report(code, extra) { try { if (root.ERR && typeof root.ERR.report === 'function') return root.ERR.report(code, extra || {}); } catch (_) { /* outlet */ } return null; }
  function notice(opts) { try { if (root.UI && typeof root.UI.notice === 'function') return root.UI.notice(opts); } catch (_) { /* outlet */ } return null; }
  function openCommunity(section) {
    const nav = root.navigateCard;
    if (typeof nav !== 'function') return;
    Promise.resolve().then(() => nav('community', 0, { section })).catch((e) => console.warn('[云端预设] 社区卡没打开：' + messageOf(e)));
  }
  function redraw() {
    const UI = root.PRESETUI;
    try { if (UI && typeof UI.renderCrumb === 'function') UI.renderCrumb(); if (UI && typeof UI.refreshListOnly === 'function') UI.refreshListOnly(); } catch (_) { /* drawn on next open */ }
  }
  const fire = (name, detail) => { try { root.dispatchEvent(new root.CustomEvent(name, { detail })); } catch (_) { /* no listeners to reach */ } };

  async function run(manual, key) {
    const snap = snapshot();
    if (!snap.signedIn) {
      if (manual) report('CLOUD_PRESETS_LOGIN_REQUIRED', { message: CODES.CLOUD_PRESETS_LOGIN_REQUIRED.advice });
      return { skipped: true, reason: 'signed-out' };
    }
    const ns = namespace();
    // Every wait may end in another account: its merge must not land in the new one.
    const check = () => { if (accountKey(snapshot()) !== key || namespace() !== ns) throw changedError(); };
    try {
      const P = root.PRESETS;
      if (!P || typeof P.syncOfficialPresets !== 'function' || typeof P.syncCloudLibrary !== 'function') {
        const e = new Error('预设系统没加载'); e.code = 'CLOUD_PRESETS_UNAVAILABLE'; throw e;
      }
      await P.init();
      check();
      const b = B();
      let first = null;
      let official = { added: 0, updated: 0 };
      let library = { added: 0, updated: 0, claimed: 0, keptYours: 0, changed: 0 };
      let needActivity = false;
      try {
        const bundle = await b.officialPresets();
        check();
        official = await P.syncOfficialPresets(bundle);
        check();
      } catch (e) {
        if (e && e.code === 'BACKUP_ACCOUNT_CHANGED') throw e;
        first = e;
      }
      const share = snap.account && snap.account.share_activity;
      if (share !== 1 && share !== true) needActivity = true;
      else {
        try {
          const bundle = await b.presetLibrary(P.cloudLibraryCursor());
          check();
          library = await P.syncCloudLibrary(bundle);
          check();
          first = null;
        } catch (e) {
          if (e && e.code === 'BACKUP_ACCOUNT_CHANGED') throw e;
          if (e && e.code === 'CLOUD_PRESETS_NEED_ACTIVITY') needActivity = true;
          else if (!(e && (Number(e.status) === 404 || e.code === 'NOT_FOUND')) && !first) first = e;
        }
      }
      if (needActivity && manual) {
        report('CLOUD_PRESETS_NEED_ACTIVITY', { message: CODES.CLOUD_PRESETS_NEED_ACTIVITY.advice, confirm: '去打开', onConfirm: () => openCommunity('rank') });
        first = null;
      }
      if (first) throw first;
      const o = { added: num(official.added), updated: num(official.updated) };
      const l = { added: num(library.added), updated: num(library.updated), claimed: num(library.claimed), keptYours: num(library.keptYours), changed: num(library.changed) };
      last = { at: Date.now(), official: o, library: l, needActivity, count: typeof P.cloudLibraryCount === 'function' ? P.cloudLibraryCount() : 0 };
      fire('lumivander:cloud-presets-synced', last);
      if (o.added + o.updated + l.added + l.updated + l.changed > 0) {
        fire('lumivander:presets-changed', { source: 'cloud-official' });
        redraw();
      }
      const added = o.added + l.added, updated = o.updated + l.updated;
      const parts = [];
      if (added) parts.push('新增 ' + added + ' 条');
      if (updated) parts.push('更新 ' + updated + ' 条');
      if (l.keptYours) parts.push(l.keptYours + ' 条你改过的没覆盖');
      const again = [{ key: 'resync', label: '再同步一次', run: () => { sync({ manual: true }); } }];
      if (parts.length) {
        notice({ title: '云端预设已同步', body: '云端预设：' + parts.join('、') + '。你自己改过的提示词和自己存的预设都没动。', level: 'ok', confirm: '知道了', actions: again });
      } else if (manual && !needActivity) {
        notice({ title: '云端预设已是最新', body: '云端预设都是最新的，没有要更新的。', level: 'ok', confirm: '知道了', actions: again });
      }
      return { added, updated, keptYours: l.keptYours };
    } catch (e) {
      // The new account syncs on its own; this one ends quietly.
      if (e && e.code === 'BACKUP_ACCOUNT_CHANGED') return { skipped: true, reason: 'account-changed' };
      report('CLOUD_PRESETS_SYNC_FAILED', { message: messageOf(e), confirm: '重试', onConfirm: () => { sync({ manual: true }); } });
      return { ok: false, error: messageOf(e) };
    }
  }

  // One sync at a time. A sync still running for another account is let finish first, so
  // the account now signed in is never answered with the old one's result.
  function sync(options) {
    const manual = !!(options && options.manual);
    const key = accountKey(snapshot());
    if (running && running.key === key) return running.promise;
    const previous = running ? running.promise.catch(() => null) : Promise.resolve();
    const entry = { key, promise: null };
    entry.promise = previous.then(() => run(manual, key)).finally(() => { if (running === entry) running = null; });
    running = entry;
    return entry.promise;
  }

  function onSnapshot(snap) {
    const key = accountKey(snap);
    if (!key) {
      lastAccount = '';
      clearTimeout(switchTimer);
      clearInterval(tickTimer);
      return;
    }
    if (key !== lastAccount) {
      lastAccount = key;
      clearTimeout(switchTimer);
      switchTimer = root.setTimeout(() => { sync({ manual: false }); }, SWITCH_DELAY_MS);
    }
    clearInterval(tickTimer);
    tickTimer = root.setInterval(() => { if (!(root.document && root.document.hidden)) sync({ manual: false }); }, EVERY_MS);
  }
  function watch() {
    if (watching) return;
    const b = B();
    if (!b || typeof b.onChange !== 'function') return;
    watching = true;
    b.onChange(onSnapshot);
    onSnapshot(snapshot());
  }

  function onClick(e) {
    const t = e.target && typeof e.target.closest === 'function' ? e.target : null;
    if (!t) return;
    const button = t.closest('[data-cloud-presets-sync]');
    if (button) {
      e.preventDefault();
      if (button.disabled) return;
      button.disabled = true;
      sync({ manual: true }).finally(() => { button.disabled = false; });
      return;
    }
    if (t.closest('[data-go-community-cloud]')) { e.preventDefault(); openCommunity('cloud'); }
  }
  if (root.document) {
    root.document.addEventListener('click', onClick);
    if (root.document.readyState === 'complete') watch();
    else root.addEventListener('load', watch, { once: true });
  }

  root.K4CloudPresets = { sync, last: () => last, EVERY_MS, watch };
})(typeof window !== 'undefined' ? window : null);
