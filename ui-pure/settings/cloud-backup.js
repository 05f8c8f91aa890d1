/* K4CloudBackup — one copy of the account's basic settings, presets, silhouette layout and
 * assistant presets on the online service, restored transactionally through
 * K4AccountBackupStore; and, only with its own consent, the vault's API keys uploaded
 * encrypted and fetched back on another computer.
 *
 * configure(host): the main page's host (getSettings, applySettings, getAssistantConnection,
 * applyAssistantConnection, getAssistantPresets, applyAssistantPresets, getSecrets,
 * applySecrets, back), plus for tests and other pages: backend, secrets (uiwin.secrets),
 * store (K4AccountBackupStore), confirm({title, message, confirm}) → boolean, toast(text),
 * online() → boolean. */
(function (root) {
  'use strict';

  const PREFS_NAME = 'cloud-backup.preferences.v1';
  const KEY_NAMES = ['ajiKey', 'momoKey', 'grsKey', 'otherKey', 'comfyKey', 'runninghubKey', 'llmKey', 'otherProfileKeys'];
  const OPTIONAL_KEY = 'otherProfileKeys';
  const DEFAULT_PREFS = { enabled: false, intervalMinutes: 30, choice: 'pending', pendingUpload: false, keySync: false, consent: false, consentAsked: false, limitLocked: false, lastUpload: '', askedRestoreFor: '' };
  const ACCOUNT_CHANGED = '账号已切换，本次操作停止';
  const CONSENT_TEXT = [
    '会把这些东西传到柳青禾的服务器：',
    '  · 基础设置、预设、剪影位置、已审核头像、助手预设',
    '  · （如果你另外开启）各家服务商的 API Key',
    '',
    '不会传的：参考图、自定义剪影图片、缓存、项目、幕布、聊天记录 —— 这些只留在你本机。',
    '',
    '⚠ 关于安全，说清楚：',
    '  基础设置、预设等以普通数据保存；API Key 单独加密保存，【解密密钥在服务器上】。',
    '  ⇒ 有相应服务器权限的管理员可以读取普通备份，也可以解密 API Key。',
    '  如果你不能接受这一点，就别开云备份 —— 只留在本机也是完整可用的。',
    '',
    '你随时可以在设置里撤回同意，撤回时云端那一份会被删掉。',
    '',
    '同意把上面这些传到云端吗？',
  ].join('\n');

  let host = {};
  let status = { text: '', kind: '' };
  let busy = false;
  let checkVersion = 0;
  let lastSeen = null;
  let timer = null;
  let backupInfo = null;
  const listeners = new Set();

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const fail = (message, code) => Object.assign(new Error(message), code ? { code } : {});

  function client() { return host.backend !== undefined ? host.backend : root.K4Backend || null; }
  function store() { return host.store || root.K4AccountBackupStore || null; }
  function vault() {
    if (host.secrets !== undefined) return host.secrets;
    const ui = root.uiwin;
    return ui && ui.secrets ? ui.secrets : null;
  }
  function namer() { return root.LUMIVANDER_STORAGE || null; }
  function scopeId() { const n = namer(); return (n && typeof n.namespaceId === 'function' && n.namespaceId()) || 'local'; }
  function session() {
    const b = client();
    const st = b && typeof b.state === 'function' ? b.state() || {} : {};
    return { signedIn: !!st.signedIn, sig: JSON.stringify([scopeId(), Number(st.sessionVersion) || 0]), deviceId: text(st.deviceId) };
  }
  function online() { return typeof host.online === 'function' ? !!host.online() : !(root.navigator && root.navigator.onLine === false); }

  function prefsKey() { const n = namer(); return n && typeof n.key === 'function' ? n.key(PREFS_NAME) : 'lumivander.' + PREFS_NAME; }
  function prefs() {
    let raw = null;
    try { raw = JSON.parse(root.localStorage.getItem(prefsKey()) || 'null'); } catch (_) { raw = null; }
    const p = Object.assign({}, DEFAULT_PREFS, isObject(raw) ? raw : {});
    p.intervalMinutes = Math.min(1440, Math.max(5, Math.round(Number(p.intervalMinutes) || 30)));
    if (!['pending', 'local', 'restored'].includes(p.choice)) p.choice = 'pending';
    return p;
  }
  function savePrefs(patch) {
    const next = Object.assign(prefs(), patch);
    try { root.localStorage.setItem(prefsKey(), JSON.stringify(next)); } catch (_) {}
    return next;
  }

  function notify() { for (const fn of Array.from(listeners)) { try { fn(Object.assign({}, status)); } catch (_) {} } }
  function setStatus(t, kind) { status = { text: text(t), kind: kind || '' }; notify(); }

  async function confirm(title, message, confirmLabel) {
    if (typeof host.confirm === 'function') return !!(await host.confirm({ title, message, confirm: confirmLabel }));
    return false;
  }

  // Every await is followed by this: results of the old account never reach the new one.
  function guardFor() {
    const at = session().sig;
    return { check() { if (session().sig !== at) throw fail(ACCOUNT_CHANGED, 'BACKUP_ACCOUNT_CHANGED'); } };
  }

  function reportFailure(e) {
    setStatus(e && e.message ? e.message : String(e), 'err');
    try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report((e && e.code) || 'CLOUD_BACKUP_FAILED', { message: status.text }); } catch (_) {}
  }

  async function action(fn) {
    if (busy) return { ok: false, reason: 'busy' };
    busy = true;
    // The views redraw now, so their buttons stand still while the action asks or waits.
    notify();
    try { return await fn(); } catch (e) { reportFailure(e); return { ok: false, code: e && e.code, message: e && e.message }; } finally { busy = false; notify(); }
  }

  async function ensureConsent(auto) {
    const p = prefs();
    if (p.consent) return true;
    // A refusal is never asked again by itself; "再看一遍说明" clears consentAsked.
    if (p.consentAsked) return false;
    const yes = await confirm('开云备份前，请先看清楚', CONSENT_TEXT, '我同意，传云端');
    savePrefs(yes ? { consent: true, consentAsked: true } : { consentAsked: true });
    return yes;
  }

  async function reviewConsent() {
    savePrefs({ consentAsked: false });
    await confirm('开云备份前，请先看清楚', CONSENT_TEXT, '知道了');
  }

  async function uploadNow(auto) {
    const b = client();
    if (!session().signedIn || !b) throw fail('请先登录账号', 'BACKUP_LOGIN_REQUIRED');
    let p = prefs();
    if (auto && (!p.enabled || p.choice === 'pending' || p.pendingUpload || p.limitLocked)) return { ok: false, reason: 'skipped' };
    const g = guardFor();
    if (!(await ensureConsent(auto))) { g.check(); setStatus('已取消：你还没同意把数据传到云端。', 'warn'); return { ok: false, reason: 'consent' }; }
    g.check();
    p = prefs();
    if (!online()) {
      savePrefs({ pendingUpload: true });
      throw fail('当前离线；恢复网络后会提示你确认上传', 'BACKUP_OFFLINE');
    }
    if (!auto && p.choice === 'pending') {
      const yes = await confirm('以本机为准', '这会用当前电脑的基础设置和预设替换云端唯一一份备份。', '设本机为默认并上传');
      g.check();
      if (!yes) return { ok: false, reason: 'cancelled' };
    }
    const S = store();
    if (!S) throw fail('预设模块没加载，这次不备份（以免空的预设覆盖云端那一份）。', 'BACKUP_PRESETS_UNAVAILABLE');
    const manifest = await S.exportAccount(host.getSettings ? host.getSettings() : {}, {
      guard: g,
      assistantConnection: host.getAssistantConnection ? host.getAssistantConnection() : {},
      assistantPresets: host.getAssistantPresets ? host.getAssistantPresets() : [],
      avatar: (() => { const st = b.state ? b.state() : null; return st && st.account && st.account.approved_avatar ? st.account.approved_avatar : undefined; })(),
    });
    g.check();
    const size = new TextEncoder().encode(JSON.stringify(manifest)).length;
    try {
      await b.syncBackup(manifest);
    } catch (e) {
      g.check();
      savePrefs(e && e.code === 'BACKUP_QUOTA_EXCEEDED' ? { limitLocked: true } : { pendingUpload: true });
      throw e;
    }
    g.check();
    savePrefs({ choice: 'local', pendingUpload: false, limitLocked: false, lastUpload: new Date().toISOString() });
    setStatus('已保存云端最新一份备份（' + Math.ceil(size / 1024) + ' KB）。', 'ok');
    if (prefs().keySync) await uploadKeysNow(true, g);
    return { ok: true, bytes: size };
  }

  function upload(options) { const auto = !!(options && options.auto); return action(() => uploadNow(auto)); }

  async function applyWithRollback(S, result, g) {
    const apply = {
      applySettings: host.applySettings, applyAssistantConnection: host.applyAssistantConnection, applyAssistantPresets: host.applyAssistantPresets,
    };
    try {
      await S.recover(apply, g, result.restoreId);
    } catch (first) {
      if (first && first.code === 'BACKUP_ACCOUNT_CHANGED') throw first;
      try {
        await S.rollback(g, result.restoreId);
        await S.recover(apply, g);
      } catch (_) {
        throw fail('恢复未完成，本机恢复点也未能完整恢复；请在云备份页面重试本机恢复点。', 'BACKUP_ROLLBACK_FAILED');
      }
      throw first;
    }
  }

  function restore(options) {
    return action(async () => {
      const b = client();
      if (!session().signedIn || !b) throw fail('请先登录账号', 'BACKUP_LOGIN_REQUIRED');
      const g = guardFor();
      const reply = await b.readBackup();
      g.check();
      const manifest = isObject(reply) ? (reply.manifest || (reply.backup && reply.backup.manifest) || null) : null;
      if (!manifest) throw fail('云端还没有备份', 'BACKUP_NOT_FOUND');
      if (!(options && options.preAgreed)) {
        const yes = await confirm('恢复账号备份', '将覆盖这台电脑当前账号的基础设置、预设和助手预设。开始前会保留一份本机恢复点；本机图片、历史和聊天不参与覆盖。', '备份本机并恢复');
        g.check();
        if (!yes) { savePrefs({ choice: 'pending', enabled: false }); return { ok: false, reason: 'cancelled' }; }
      }
      const S = store();
      if (!S) throw fail('预设模块没加载，这次不备份（以免空的预设覆盖云端那一份）。', 'BACKUP_PRESETS_UNAVAILABLE');
      const before = { settings: host.getSettings ? host.getSettings() : {}, assistantConnection: host.getAssistantConnection ? host.getAssistantConnection() : {}, assistantPresets: host.getAssistantPresets ? host.getAssistantPresets() : [] };
      const next = { settings: manifest.settings || {}, assistantConnection: manifest.assistantConnection || {}, assistantPresets: manifest.assistantPresets || [] };
      const result = await S.restore(manifest, before, next, g);
      g.check();
      await applyWithRollback(S, result, g);
      savePrefs({ choice: 'restored' });
      let msg = '已恢复 ' + result.presets + ' 条预设。';
      if (result.missingAssets.length) msg += '有 ' + result.missingAssets.length + ' 个自定义剪影素材未随云备份传输，请在本机导入素材。';
      setStatus(msg, 'ok');
      return { ok: true, presets: result.presets, missingAssets: result.missingAssets.slice() };
    });
  }

  function rollback() {
    return action(async () => {
      const yes = await confirm('回到恢复前', '用恢复云备份前的本机恢复点覆盖当前账号设置和预设。', '恢复本机恢复点');
      if (!yes) return { ok: false, reason: 'cancelled' };
      const S = store();
      const g = guardFor();
      await S.rollback(g);
      await S.recover({ applySettings: host.applySettings, applyAssistantConnection: host.applyAssistantConnection, applyAssistantPresets: host.applyAssistantPresets }, g);
      savePrefs({ choice: 'pending', enabled: false });
      setStatus('已恢复本机恢复点；自动上传已暂停。', 'ok');
      return { ok: true };
    });
  }

  // ── Keys ─────────────────────────────────────────────────────────────────────────
  async function uploadKeysNow(fromUpload, guard) {
    const b = client();
    if (!session().signedIn || !b) throw fail('请先登录账号', 'BACKUP_LOGIN_REQUIRED');
    const g = guard || guardFor();
    if (!fromUpload) {
      const yes = await confirm('启用 Key 云同步', 'API Key 会加密上传到平台服务器，供你主动在其他电脑取回。设置和预设备份本身不包含 Key。', '同意加密上传');
      g.check();
      if (!yes) return { ok: false, reason: 'cancelled' };
    }
    const fromSession = host.getSecrets ? host.getSecrets() || {} : {};
    const v = vault();
    const sc = scopeId();
    const values = {};
    for (const name of KEY_NAMES) {
      if (text(fromSession[name])) { values[name] = text(fromSession[name]); continue; }
      if (!v) continue;
      let r;
      try { r = await v.get(name, sc); } catch (_) { r = null; }
      g.check();
      if (!r || r.ok === false) throw fail('读取本机安全存储失败：' + name + '；请检查桌面安全存储后重试', 'BACKUP_VAULT_READ_FAILED');
      if (text(r.value)) values[name] = text(r.value);
    }
    let n = 0;
    for (const [name, value] of Object.entries(values)) {
      try {
        await b.syncSecret(name, value, true);
        n += 1;
      } catch (e) {
        g.check();
        const code = text(e && e.code);
        if (name === OPTIONAL_KEY && !/ACCOUNT_CHANGED|SCOPE/.test(code)) continue;
        throw fail('已上传 ' + n + ' 项 Key；其余未完成：' + (e && e.message ? e.message : String(e)), code || 'BACKUP_KEY_UPLOAD_FAILED');
      }
      g.check();
    }
    savePrefs({ keySync: true });
    setStatus('Key 同步已启用；本次加密上传 ' + n + ' 项。', 'ok');
    return { ok: true, uploaded: n };
  }
  function uploadKeys() { return action(() => uploadKeysNow(false)); }

  function stopKeys(remove) {
    return action(async () => {
      const b = client();
      if (remove) {
        const yes = await confirm('停止并删除云端 Key', '这会删除当前账号云端保存的全部 Key 副本。本机安全保存的 Key 继续保留。', '停止并删除');
        if (!yes) return { ok: false, reason: 'cancelled' };
        await b.deleteCloudSecrets();
      }
      savePrefs({ keySync: false });
      setStatus(remove ? '已停止同步并删除云端 Key 副本。' : '已停止后续 Key 同步，云端现有副本继续保留。', 'ok');
      return { ok: true };
    });
  }

  function restoreKeys(preAgreed) {
    return action(async () => {
      const b = client();
      if (!session().signedIn || !b) throw fail('请先登录账号', 'BACKUP_LOGIN_REQUIRED');
      const g = guardFor();
      const listed = await b.listCloudSecrets();
      g.check();
      const rows = Array.isArray(listed) ? listed : (isObject(listed) && Array.isArray(listed.secrets) ? listed.secrets : []);
      const names = Array.from(new Set(rows.map((r) => (isObject(r) ? text(r.name) : text(r))).filter((n) => KEY_NAMES.includes(n))));
      if (!names.length) throw fail('云端没有可以取回的 Key', 'BACKUP_NO_CLOUD_KEYS');
      if (!preAgreed) {
        const yes = await confirm('取回云端 Key', '将取回 ' + names.length + ' 项 Key，替换本机同名连接凭据，并保存到系统保护的本机安全存储。', '取回并保存');
        g.check();
        if (!yes) return { ok: false, reason: 'cancelled' };
      }
      const v = vault();
      if (!v) throw fail('当前运行环境没有本机安全存储，请在桌面软件中操作', 'SECRET_VAULT_UNAVAILABLE');
      // The undo runs in the scope the operation started in, even after a logout.
      const sc = scopeId();
      const startSig = session().sig;
      const fetched = {};
      for (const name of names) {
        const r = await b.restoreCloudSecret(name);
        g.check();
        const value = isObject(r) ? r.value : undefined;
        if (typeof value !== 'string') throw fail('云端 Key 返回无效，请重新查询后重试', 'BACKUP_KEY_INVALID');
        fetched[name] = value;
      }
      const before = {};
      for (const name of names) {
        let r;
        try { r = await v.get(name, sc); } catch (_) { r = null; }
        g.check();
        if (!r || r.ok === false) throw fail('读取本机安全存储失败', 'BACKUP_VAULT_READ_FAILED');
        before[name] = typeof r.value === 'string' ? r.value : null;
      }
      const written = [];
      let sessionGiven = false;
      try {
        for (const name of names) {
          let r;
          try { r = await v.set({ name, value: fetched[name], scope: sc }); } catch (_) { r = null; }
          if (!r || r.ok === false) throw fail('保存 Key 到本机安全存储失败', 'BACKUP_VAULT_WRITE_FAILED');
          written.push(name);
          g.check();
        }
        if (host.applySecrets) { host.applySecrets(Object.assign({}, fetched)); sessionGiven = true; }
      } catch (e) {
        let undoFailed = 0;
        for (const name of written.slice().reverse()) {
          try {
            const cur = await v.get(name, sc);
            const now = cur && cur.ok !== false ? (typeof cur.value === 'string' ? cur.value : null) : undefined;
            if (now === before[name]) continue;
            if (now !== fetched[name]) { undoFailed += 1; continue; }
            const r = before[name] === null ? await v.remove(name, sc) : await v.set({ name, value: before[name], scope: sc });
            if (!r || r.ok === false) undoFailed += 1;
          } catch (_) { undoFailed += 1; }
        }
        if (sessionGiven && host.applySecrets) {
          try { if (session().sig === startSig) host.applySecrets(Object.fromEntries(names.map((n) => [n, before[n] || '']))); } catch (_) {}
        }
        if (undoFailed) throw fail('Key 取回未完成，' + undoFailed + ' 项本机凭据未能恢复；请回原账号检查连接设置及系统安全存储后重试。', 'BACKUP_KEY_UNDO_FAILED');
        throw e;
      }
      setStatus('已取回 ' + names.length + ' 项 Key；使用前仍需测试连接。', 'ok');
      return { ok: true, restored: names.length };
    });
  }

  // ── Cloud copy ───────────────────────────────────────────────────────────────────
  function deleteCloud() {
    return action(async () => {
      const yes = await confirm('删除云端备份', '云端只保存这一份备份；删除后需要重新上传。', '删除备份');
      if (!yes) return { ok: false, reason: 'cancelled' };
      const g = guardFor();
      await client().deleteBackup();
      g.check();
      savePrefs({ choice: 'local' });
      backupInfo = null;
      setStatus('已删除云端备份。', 'ok');
      return { ok: true };
    });
  }

  function revoke() {
    return action(async () => {
      const yes = await confirm('撤回同意并删除云端备份', ['撤回后：', '  · 云端那一份备份会被删掉（不可恢复）', '  · 自动上传会一起关掉', '  · 你本机的设置和预设【不受影响】，照常能用', '', '确定要撤回吗？'].join('\n'), '撤回并删除');
      if (!yes) return { ok: false, reason: 'cancelled' };
      const g = guardFor();
      // The cloud copy goes first: a failed delete must never look like an emptied cloud.
      await client().deleteBackup();
      g.check();
      savePrefs({ consent: false, consentAsked: false, enabled: false, keySync: false, choice: 'pending' });
      backupInfo = null;
      setStatus('已撤回同意，云端备份已删除；自动上传也关了。', 'ok');
      return { ok: true };
    });
  }

  // ── Account change and schedule ──────────────────────────────────────────────────
  function schedule() {
    clearInterval(timer);
    timer = null;
    const p = prefs();
    if (!p.enabled || !session().signedIn) return;
    const at = session().sig, version = checkVersion;
    timer = setInterval(() => {
      if (session().sig !== at || checkVersion !== version) return;
      upload({ auto: true });
    }, p.intervalMinutes * 60000);
  }

  async function scopeChanged() {
    const s = session();
    if (lastSeen === s.sig) return;
    lastSeen = s.sig;
    backupInfo = null;
    checkVersion += 1;
    const version = checkVersion;
    schedule();
    if (!s.signedIn) return;
    const S = store();
    const g = guardFor();
    try {
      if (S) await S.recover({ applySettings: host.applySettings, applyAssistantConnection: host.applyAssistantConnection, applyAssistantPresets: host.applyAssistantPresets }, g);
      const info = await client().backupInfo();
      g.check();
      if (version !== checkVersion) return;
      backupInfo = isObject(info) ? (info.backup !== undefined ? info.backup : info) : null;
      const p = prefs();
      const b = isObject(backupInfo) && (backupInfo.id || backupInfo.created_at) ? backupInfo : null;
      if (!b || text(b.device_id) === s.deviceId) { if (p.choice === 'pending') savePrefs({ choice: 'local' }); return; }
      if (p.choice !== 'pending') return;
      setStatus('此账号有另一台电脑的云备份。恢复或手动上传以本机为准之前，不会自动覆盖云端。', 'warn');
      const signature = text(b.id) + '|' + text(b.updated_at || b.created_at);
      if (p.askedRestoreFor === signature) {
        if (typeof host.notice === 'function') host.notice({ title: '发现账号云备份', text: status.text, detail: '在记录与恢复 → 恢复与备份 → 账号备份中选择。' });
        return;
      }
      savePrefs({ askedRestoreFor: signature });
      const yes = await confirm('发现这个账号的云备份', ['这个账号在另一台电脑上传过云备份（基础设置、预设、助手预设）。要恢复到这台电脑吗？', '恢复前会先给这台电脑留一份恢复点；本机的图片、历史和聊天不会被覆盖。主题、卡片排布和快捷键跟这台电脑走，不会被改。', '现在不恢复也行，以后在「记录与恢复 → 恢复与备份 → 账号备份」里随时可以恢复。'].join('\n'), '现在恢复');
      if (yes && version === checkVersion) await restore({ preAgreed: true });
    } catch (e) {
      if (!(e && e.code === 'BACKUP_ACCOUNT_CHANGED')) reportFailure(e);
    }
  }

  function onOnline() {
    if (!prefs().pendingUpload) return;
    const t = '网络已恢复；有一份待上传备份，请在云备份页面点击上传确认。';
    setStatus(t, 'warn');
    if (typeof host.toast === 'function') host.toast(t, 5000);
  }

  function configure(next) {
    host = Object.assign({}, host, next || {});
    const b = client();
    if (b && typeof b.onChange === 'function' && !host.__listening) { host.__listening = true; b.onChange(() => { scopeChanged(); }); }
    if (!host.__online && typeof root.addEventListener === 'function') {
      host.__online = true;
      root.addEventListener('online', onOnline);
      root.addEventListener('lumivander:storage-context', () => { checkVersion += 1; backupInfo = null; clearInterval(timer); timer = null; });
    }
    return scopeChanged();
  }

  function setPreferences(patch) {
    const p = isObject(patch) ? patch : {};
    if (p.enabled === true && !session().signedIn) { setStatus('请先登录账号', 'err'); return prefs(); }
    const next = savePrefs(p);
    schedule();
    setStatus(next.choice === 'pending' ? '先选择恢复云备份，或手动上传以本机为默认，之后才开始自动上传。' : '已更新定时上传设置。', 'ok');
    return next;
  }

  // ── View ─────────────────────────────────────────────────────────────────────────
  const { el } = globalThis.K4Dom || require('../kit/dom.js');

  function open(container, options) {
    const o = options || {};
    const section = ['all', 'backup', 'preferences', 'keys'].includes(o.section) ? o.section : 'all';
    const box = el('div', 'k4-cloud-backup', container);
    const buttons = [];
    const btn = (parent, label, fn, kind) => {
      const b = el('button', 'k4-btn' + (kind ? ' k4-btn-' + kind : ''), parent, label);
      b.type = 'button';
      b.dataset.kind = kind || '';
      b.addEventListener('click', () => { Promise.resolve(fn()).finally(draw); });
      buttons.push(b);
      return b;
    };
    const show = (id) => section === 'all' || section === id;
    // One part opened alone sits under its host's own title (the settings section, the records
    // card's tab): its heading there would say the same words again.
    const partTitle = (tag, words) => { if (section === 'all') el(tag, '', box, words); };
    const statusLine = el('p', 'k4-cloud-backup-status', box);
    statusLine.setAttribute('role', 'status');
    let consentText, infoText, keyText, enabledBox, intervalInput;
    if (show('backup')) {
      partTitle('h3', '账号云备份');
      el('p', '', box, '只保存最近一次基础设置、预设、剪影位置、已审核头像和助手预设。参考图、自定义剪影图片、缓存、项目、幕布和聊天留在本机。');
      el('h4', '', box, '传到云端的东西 + 你的同意');
      consentText = el('p', '', box);
      const c = el('div', 'k4-cloud-backup-actions', box);
      btn(c, '再看一遍说明', reviewConsent);
      // What the revoke also does is one piece: in a column too narrow for the whole label it
      // goes under 「撤回同意」 as a whole, instead of 「份）」 alone on the second line.
      el('span', 'k4-cloud-backup-also', btn(c, '撤回同意', revoke, 'danger'), '（并删除云端备份）');
      el('h4', '', box, '备份与恢复点');
      infoText = el('p', '', box);
      const a = el('div', 'k4-cloud-backup-actions', box);
      btn(a, '查询云备份', async () => {
        try {
          const info = await client().backupInfo();
          backupInfo = isObject(info) ? (info.backup !== undefined ? info.backup : info) : null;
          setStatus(backupInfo ? '已读取备份信息。' : '云端暂无备份。', 'ok');
        } catch (e) { reportFailure(e); }
      });
      btn(a, '上传本机备份', () => upload(), 'primary');
      btn(a, '恢复云备份', () => restore());
      btn(a, '恢复前的本机恢复点', rollback).dataset.local = '1';
      btn(a, '删除云备份', deleteCloud, 'danger');
    }
    if (show('preferences')) {
      partTitle('h4', '自动备份设置');
      // The page's switch (its look in the main page's forms sheet): the box itself stays the
      // control that takes the keyboard and says checked.
      const row = el('div', 'settings-grid cols-2', box);
      const label = el('label', 'tgl settings-row', row);
      el('span', 'tgl-name', label, '自动上传备份');
      enabledBox = el('input', 'tgl-input', label);
      enabledBox.type = 'checkbox';
      el('span', 'tgl-track', label).setAttribute('aria-hidden', 'true');
      const l2 = el('label', 'settings-field', row);
      el('span', 'settings-label', l2, '间隔分钟（5–1440）');
      intervalInput = el('input', '', l2);
      intervalInput.type = 'number';
      intervalInput.min = '5';
      intervalInput.max = '1440';
      const save = () => { setPreferences({ enabled: enabledBox.checked, intervalMinutes: Number(intervalInput.value) }); draw(); };
      enabledBox.addEventListener('change', save);
      intervalInput.addEventListener('change', save);
      el('p', '', box, '默认关闭。只在软件打开且登录时运行。断网后保留待上传提示，恢复网络后由你确认；超过额度会暂停上传，清理后可重试。');
    }
    if (show('keys')) {
      partTitle('h4', 'API Key 云同步');
      keyText = el('p', '', box);
      const k = el('div', 'k4-cloud-backup-actions', box);
      btn(k, '同意并上传 Key', uploadKeys, 'primary');
      btn(k, '取回云端 Key', () => restoreKeys(false));
      btn(k, '停止后续同步', () => stopKeys(false));
      btn(k, '停止并删除云端 Key', () => stopKeys(true), 'danger');
    }
    // Links to the other parts of the backup settings, and to the sign-in while signed out.
    // They only move the view: no account action, so signed out they stay usable.
    const links = el('div', 'k4-cloud-backup-links', box);
    const linkButtons = [];
    const link = (label, where, when) => {
      const b = el('button', 'k4-btn k4-btn-link', links, label);
      b.type = 'button';
      b.dataset.cloudLink = where;
      b.addEventListener('click', () => { if (typeof host.navigate === 'function') host.navigate(where); });
      linkButtons.push({ b, when });
      return b;
    };
    link('登录账号', 'login', () => !session().signedIn);
    if (!show('preferences') || section === 'all') link('自动备份设置', 'preferences', () => true);
    if (!show('keys') || section === 'all') link('API Key 同步设置', 'keys', () => true);
    link('备份与恢复记录', 'records', () => true);
    if (o.showBack) {
      const back = el('button', 'k4-btn', links, '返回连接设置');
      back.type = 'button';
      back.addEventListener('click', () => { if (typeof host.back === 'function') host.back(); });
    }
    function draw() {
      const p = prefs();
      const signed = session().signedIn;
      statusLine.textContent = status.text;
      statusLine.dataset.kind = status.kind;
      if (consentText) {
        consentText.textContent = p.consent
          ? '✔ 你已经同意过把上面那些传到云端。⚠ 提醒：云端是加密存的，但解密密钥在服务器上 —— 理论上有服务器权限的人（平台管理员）可以解开。不接受就点下面「撤回同意」。'
          : p.consentAsked ? '你上次没有同意。现在不会往云端传任何东西 —— 只留在本机也是完整可用的。想改主意就点「再看一遍说明」。'
            : '你还没同意过。第一次上传时会弹一次说明，看清楚再决定。';
      }
      if (infoText) {
        const b = isObject(backupInfo) ? backupInfo : null;
        const quota = Number(b && b.quotaBytes) > 0 ? Number(b.quotaBytes) : 20971520;
        infoText.textContent = b ? '云备份时间：' + text(b.created_at || b.updated_at) + ' · ' + Math.ceil((Number(b.size_bytes || b.size) || 0) / 1024) + ' KB / ' + Math.ceil(quota / 1024) + ' KB' : '尚未查询云备份';
      }
      if (enabledBox) { enabledBox.checked = p.enabled; intervalInput.value = String(p.intervalMinutes); }
      if (keyText) keyText.textContent = (p.keySync ? '已同意加密上传。' : '云端同步关闭。') + ' 本机由系统安全存储保护，不保存到普通设置文件。';
      for (const b of buttons) b.disabled = busy || (!signed && b.dataset.local !== '1');
      for (const l of linkButtons) { l.b.hidden = !l.when(); l.b.disabled = busy; }
    }
    const off = (() => { const fn = () => draw(); listeners.add(fn); return () => listeners.delete(fn); })();
    draw();
    return () => { off(); box.remove(); };
  }

  root.K4CloudBackup = {
    KEY_NAMES, CONSENT_TEXT, configure, open, upload, restore, rollback, uploadKeys, stopKeys, restoreKeys, deleteCloud, revoke, reviewConsent,
    scopeChanged, setPreferences, preferences: prefs, status: () => Object.assign({}, status), info: () => backupInfo,
    onStatus(fn) { if (typeof fn !== 'function') return () => {}; listeners.add(fn); return () => listeners.delete(fn); },
  };
})(typeof window !== 'undefined' ? window : globalThis);
