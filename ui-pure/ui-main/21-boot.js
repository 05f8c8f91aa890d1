// ui-main/21-boot — the boot tail: card faces, engine probes, the boot report to ERR, the
// back-end reachability watch, automatic login, icons, the announcement, course pushes,
// user folders and the jank recorder. Nothing the user waits for runs here directly: the
// network and engine work is delayed or runs in the background, and every step that can
// throw is wrapped so the next one still runs.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// State of the back-end reachability watch; declared first because the boot report starts it.
const backendWatch = { failures: 0, card: null, address: '', probing: false, timer: null };

function bootStep(label, code, fn) {
  try {
    const r = fn();
    if (r && typeof r.catch === 'function') r.catch((e) => bootStepFailed(label, code, e));
  } catch (e) {
    bootStepFailed(label, code, e);
  }
}
function bootStepFailed(label, code, e) {
  const message = e && e.message ? e.message : String(e);
  console.warn(label + '：' + message);
  if (code && window.ERR) ERR.report(code, { message: label + '：' + message });
}

// 1. Card faces: only build what earlier parts declared; they ask no engine or cache.
// The face functions belong to the card hosts of earlier parts; a host not built yet is skipped.
bootStep('[卡面] 生成卡渲染失败', 'LAYOUT_FAILED', () => { gcReady = true; renderGenerationCardFields(); });
bootStep('[卡面] 快捷卡渲染失败', 'LAYOUT_FAILED', () => {
  if (window.K4MainCardShortcuts && typeof K4MainCardShortcuts.mountAll === 'function') K4MainCardShortcuts.mountAll();
  if (typeof renderSettingsCardFields === 'function') renderSettingsCardFields();
  if (typeof renderEnginesCardFields === 'function') renderEnginesCardFields();
});
bootStep('[卡面] 记录卡加载失败', 'HISTORY_OPERATION_FAILED', () => {
  if (typeof recordsCardMount === 'function' && recordsCardMount() && typeof recordsCardReload === 'function') return recordsCardReload();
});
bootStep('[卡面] 外挂能力卡加载失败', 'ENGINE_OPERATION_FAILED', () => {
  if (typeof renderEnginesCardFields === 'function') renderEnginesCardFields();
  if (typeof enginesCardMount === 'function') enginesCardMount();
});

// 2. Colour-match engine probe: a log line; a card only when the user relies on it.
bootStep('[校色] 探测失败', null, () => {
  if (!window.MATCHENGINE || typeof MATCHENGINE.probe !== 'function') return;
  return Promise.resolve(MATCHENGINE.probe(false)).then((p) => {
    const info = p || {};
    const line = info.available
      ? '[校色] 加速引擎在线 · 档' + info.tier + ' · ' + info.device + (info.vramGB ? ' ' + info.vramGB + 'G' : '')
      : '[校色] 未检测到加速引擎，用本机算法(档1：网格对齐 + 校色，已内置)' + (info.lastError ? ' · ' + info.lastError : '');
    debugLine(line);
    const rt = typeof settingsRuntime !== 'undefined' ? settingsRuntime : null;
    if (!info.available && rt && String(rt.matchTier) !== '1' && rt.detailBoost && typeof notifyEngineOffline === 'function') {
      setTimeout(() => notifyEngineOffline('boot'), 1200);
    }
  });
});

// 3. Matting engine probe: a log line only, never a card, never a start.
bootStep('[外挂] 探测失败', null, () => {
  if (!window.MATTINGENGINE || typeof MATTINGENGINE.probe !== 'function') return;
  return Promise.resolve(MATTINGENGINE.probe(false)).then((p) => {
    const info = p || {};
    const tiers = info.tiers && typeof info.tiers === 'object' ? Object.keys(info.tiers).filter((k) => Number(info.tiers[k]) > 0) : [];
    debugLine(info.available
      ? '[外挂] 引擎在线 · ' + tiers.join('/') + (info.device ? ' · ' + info.device : '')
      : '[外挂] 未检测到外挂引擎（抠像/人体解析/指哪抠哪都用不了）' + (info.lastError ? ' · ' + info.lastError : ''));
  });
});

// 4. The boot report.
if (window.ERR) {
  bootStep('[报错] 日志接入失败', null, () => {
    ERR.setLogSink((text, level) => {
      const line = '[报错] ' + text;
      if (level === 'error') console.error(line); else if (level === 'info') console.info(line); else console.warn(line);
      if (typeof linkLog === 'function') { try { linkLog(line, level); } catch (_) {} }
    });
  });
  ERR.markBootOk();
  // The page counts as loaded once its rest has run too (kit/late-scripts.js).
  afterPageScripts(() => bootStep('[启动] 启动报告失败', null, reportBootComplete));
  bootStep('[连通] 启动失败', null, startBackendWatch);
  bootStep('[统计] 启动失败', null, () => { if (window.K4Telemetry && typeof K4Telemetry.start === 'function') K4Telemetry.start(); });
  bootStep('[统计] 连接观察失败', null, startPhotoshopConnectedWatch);
  bootStep('[报错] 自检失败', null, () => {
    const check = ERR.selfCheck();
    debugLine('[报错] 错误码表 ' + check.total + ' 条' + (check.bad.length ? ' / ⚠ 异常: ' + check.bad.join('、') : ' / 自检全过'));
  });
} else {
  console.error('[报错] error-report 没加载 —— 所有报错都只会进控制台，用户看不见');
}

// The boot report outside the page: a debug line through the back end and the boot status
// element that desktop and browser checks read.
function reportBootComplete() {
  const box = document.getElementById('k4-boot');
  if (box) { box.textContent = '晴岚画匣'; box.dataset.boot = 'ok'; }
  document.documentElement.dataset.k4Boot = 'ok';
  debugLine('[启动] 主页面已载入 ' + location.href);
}

function backendAddress() {
  const rt = typeof settingsRuntime !== 'undefined' ? settingsRuntime : null;
  return String((rt && (rt.backendUrl || rt.backendBaseUrl)) || '').replace(/\/+$/, '');
}

function probeBackend(address) {
  if (!address) return Promise.resolve(true);
  if (window.uiwin && uiwin.http) {
    return Promise.resolve().then(() => uiwin.http.fetch({ url: address + '/health', timeoutMs: 6000 })).then((r) => !!(r && r.ok), () => false);
  }
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 6000);
  return fetch(address + '/health', { cache: 'no-store', signal: ctl.signal }).then((r) => r.ok, () => false).finally(() => clearTimeout(timer));
}

function startBackendWatch() {
  backendWatch.address = backendAddress();
  setTimeout(backendCheck, 2500);
  backendWatch.timer = setInterval(backendCheck, 30000);
  window.addEventListener('lumivander:settings-changed', () => {
    const next = backendAddress();
    if (next !== backendWatch.address) { backendWatch.address = next; backendCheck(); }
  });
}
async function backendCheck(manual) {
  if (backendWatch.probing) return;
  backendWatch.probing = true;
  const address = backendWatch.address;
  let ok = false;
  try { ok = await probeBackend(address); } finally { backendWatch.probing = false; }
  if (address !== backendWatch.address) return;
  if (ok) {
    const hadCard = !!backendWatch.card;
    backendWatch.failures = 0;
    if (backendWatch.card) { backendWatch.card.close(); backendWatch.card = null; }
    if (window.ERR) { ERR.backendBannerClear(); ERR.resolve('backend-offline'); }
    if (manual && hadCard) UI.toast('已连上 K4 服务器', 'ok', 2400);
    return;
  }
  backendWatch.failures += 1;
  const n = backendWatch.failures;
  if (backendWatch.card && backendWatch.card.el && backendWatch.card.el.isConnected) {
    const desc = backendWatch.card.el.querySelector('.ec-desc');
    if (desc) desc.textContent = '第 ' + n + ' 次也没连上（' + address + '）。检查一下网络再点「重试」。';
    return;
  }
  // One failed probe is noise; a card only from the second in a row (or a manual retry).
  if ((n < 2 && !manual) || !window.ERR) return;
  backendWatch.card = ERR.report('ANNOUNCE_FETCH_FAILED', {
    message: '启动检查没连上服务器（' + address + '）。账号、积分、平台算力暂时用不了；本机生成、修图、抠像、调色不受影响，可以照常用。',
    detail: '可能是网络断了、服务器在维护、或者杀毒软件拦了。稍等一会儿点「重试」。',
    context: { '地址': address, '连续失败': n + ' 次' }, stage: 'startup', pin: 'top', confirm: '知道了',
    resolveKey: 'backend-offline',
    actions: [{ key: 'retry', label: '重试', primary: true, run: () => backendCheck(true) }],
    onConfirm: () => { backendWatch.card = null; },
  });
}

function startPhotoshopConnectedWatch() {
  let tries = 0;
  const timer = setInterval(() => {
    tries += 1;
    const rt = typeof linkRuntime !== 'undefined' ? linkRuntime : null;
    if (rt && rt.connected) {
      clearInterval(timer);
      if (window.K4Telemetry && typeof K4Telemetry.funnel === 'function') { try { K4Telemetry.funnel('photoshop_connected'); } catch (_) {} }
    } else if (tries >= 36) {
      clearInterval(timer);
    }
  }, 5000);
}

// 5. Automatic login: only a remembered credential, never a password.
window.__autoLogin = { ran: false, hadToken: false, trying: false, ok: false, err: '', signedIn: false };
bootStep('[登录] 自动登录失败', null, () => {
  let tries = 0;
  const poll = setInterval(() => {
    tries += 1;
    const backendReady = window.K4Backend && typeof K4Backend.restoreSession === 'function';
    if (!backendReady && tries < 40) return;
    if (!window.K4FirstRun && tries < 40) return;
    clearInterval(poll);
    window.__autoLogin.ran = true;
    if (backendReady) autoLogin().catch((e) => { window.__autoLogin.err = e && e.message ? e.message : String(e); });
  }, 250);
});
async function autoLogin() {
  const probe = window.__autoLogin;
  if (typeof K4Backend.remembered === 'function' && !(await K4Backend.remembered())) return;
  probe.hadToken = true;
  // The onboarding owns the first-use consent moment.
  if (window.K4FirstRun && typeof K4FirstRun.isComplete === 'function' && !K4FirstRun.isComplete()) return;
  probe.trying = true;
  const r = await K4Backend.restoreSession();
  if (!r || !r.signedIn) return;
  probe.ok = true;
  probe.signedIn = true;
  const email = r.account && r.account.email;
  const field = document.querySelector('[data-account-email]');
  if (field && 'value' in field && !field.value && email) field.value = email;
  if (email) UI.toast('已自动登录：' + email, 'ok', 2600);
  if (typeof refreshRememberedLogin === 'function') refreshRememberedLogin();
}

// 6. Icons.
bootStep('[图标] 绘制失败', null, () => {
  if (!window.ICON || !window.MOTION) { console.warn('[图标] icons 或 motion 没加载 —— 图标位会是空的'); return; }
  const drawn = ICON.mountStatic(document);
  const pill = document.getElementById('collapsePillIcon');
  if (pill) ICON.set(pill, pill.getAttribute('data-icon') || 'wand', 15);
  const check = typeof ICON.selfCheck === 'function' ? ICON.selfCheck() : { bad: [] };
  debugLine('[图标] 图形库 ' + ICON.count + ' 个 / 静态 ' + drawn + ' 个 / 大图标 ' + MOTION.boundCount() + ' 个已登记' +
    (check.bad.length ? ' / ⚠ 异常: ' + check.bad.join('、') : ' / 自检全过'));
});

// 7. The announcement.
const ANNOUNCE_READ_KEY = 'lumivander.k4.announcement.read.v1';
function announceSignature(snapshot) {
  const text = snapshot.content || (Array.isArray(snapshot.blocks) && snapshot.blocks.length ? JSON.stringify(snapshot.blocks) : '');
  if (!text) return '';
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) { h ^= text.charCodeAt(i); h = Math.imul(h, 16777619) >>> 0; }
  return 'a1-' + h.toString(36) + '-' + text.length;
}
function readMark() { try { return localStorage.getItem(ANNOUNCE_READ_KEY) || ''; } catch (_) { return ''; } }
function writeMark(sig) { try { if (sig) localStorage.setItem(ANNOUNCE_READ_KEY, sig); } catch (_) {} }
const hhmmNow = () => { const d = new Date(); return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0'); };

window.__announceBoot = { ran: true, hasModule: !!window.K4Announce, ticked: false, fetchDone: false, status: '', shown: false, error: '' };
bootStep('[公告] 启动失败', null, () => {
  const probe = window.__announceBoot;
  if (!window.K4Announce) return;
  if (UI_TEST && !PAGE_QUERY.has('announce-test')) { probe.skipped = 'ui-test'; return; }
  if (IN_TUTORIAL) { probe.skipped = 'tutorial'; return; }
  setTimeout(async () => {
    probe.ticked = true;
    const snap = await K4Announce.fetch();
    probe.fetchDone = true;
    probe.status = snap.status;
    try {
      if (snap.status === 'ok') { if (snap.blocks.length) probe.shown = showAnnouncement(snap); }
      else showAnnounceOffline(snap);
    } catch (e) {
      probe.error = e && e.message ? e.message : String(e);
      if (window.ERR) ERR.report('UI_ACTION_FAILED', { message: '启动公告：' + probe.error });
    }
  }, 1500);
});

function showAnnouncement(snap) {
  const sig = announceSignature(snap);
  if (sig && sig === readMark()) return false;
  UI.notice({
    title: '平台公告', body: snap.content, bodyNode: K4Announce.cardBodyNode(snap), pin: 'top', level: 'info',
    detail: '拉取时间：' + hhmmNow() + '。\n公告在「设置 → 公告与状态」里也能随时再看。',
    confirm: '我已知晓', onConfirm: () => writeMark(sig), safeClear: 'confirm',
    actions: [{ key: 'open-notices', label: '到设置里看', run: () => { if (window.K4CardRoutes) K4CardRoutes.open('settings', 0, { section: 'notices' }); } }],
  });
  return true;
}

function showAnnounceOffline(snap) {
  if (!window.ERR) return;
  let retries = 0;
  let busy = false;
  const card = ERR.report('ANNOUNCE_FETCH_FAILED', {
    message: '启动检查没连上服务器，平台公告也没拉到。' + (snap.error ? '（' + snap.error + '）' : ''),
    resolveKey: 'backend-offline', context: { '地址': snap.url, '时间': hhmmNow() }, stage: 'startup', pin: 'top', confirm: '知道了',
    actions: [{
      key: 'retry', label: '重试', primary: true,
      run: async () => {
        if (busy || !card) return;
        busy = true;
        const desc = card.el.querySelector('.ec-desc');
        if (desc) desc.textContent = '正在重新连接…';
        try {
          const next = await K4Announce.fetch();
          if (next.status === 'ok') {
            card.close();
            if (next.blocks.length) showAnnouncement(next); else UI.toast('已连上 K4 服务器', 'ok', 2400);
            return;
          }
          retries += 1;
          ERR.report('ANNOUNCE_FETCH_FAILED', { message: '第 ' + retries + ' 次重试：' + (next.error || '未知原因'), silent: true });
          if (desc) desc.textContent = '第 ' + retries + ' 次重试也没连上（' + hhmmNow() + '）。' + (next.error ? '原因：' + next.error : '');
        } finally { busy = false; }
      },
    }],
  });
}

// 8. Course pushes.
bootStep('[课程] 启动失败', null, () => {
  if (UI_TEST || IN_TUTORIAL) return;
  let running = false;
  let wasSignedIn = false;
  const signedIn = () => { try { return !!(window.K4Backend && K4Backend.state && K4Backend.state().signedIn); } catch (_) { return false; } };
  const check = async () => {
    if (running || !signedIn() || !window.K4Backend || typeof K4Backend.coursePushes !== 'function') return;
    running = true;
    try {
      const r = await K4Backend.coursePushes();
      const pushes = r && Array.isArray(r.pushes) ? r.pushes : [];
      if (!pushes.length) return;
      Promise.resolve().then(() => K4Backend.ackCoursePushes(pushes.map((p) => p.id))).catch(() => {});
      const base = String((K4Backend.state().baseUrl) || '').replace(/\/+$/, '');
      const link = pushes[0].link && String(pushes[0].link).startsWith('/') ? pushes[0].link : '/student.html#rec';
      const address = base + link;
      UI.notice({
        title: pushes.length === 1 ? (pushes[0].title || '录播更新了') : '录播更新了 ' + pushes.length + ' 节',
        body: pushes.length === 1 ? pushes[0].body : pushes.map((p) => '· ' + (p.body || p.title || '')).join('\n'),
        detail: '在官网「学生中心 → 录播」里看：每节有网盘链接、时间轴和笔记，还能搜知识点。\n' + address,
        confirm: '知道了',
        actions: [{ key: 'open-rec', label: '去看', primary: true, run: async () => {
          const opened = window.uiwin ? await uiwin.openExternalUrl(address) : false;
          if (!opened) {
            try { await navigator.clipboard.writeText(address); } catch (_) {}
            UI.toast('没能打开浏览器，地址已复制：' + address, 'warn', 8000);
          }
        } }],
      });
    } catch (e) {
      console.warn('课程推送没拉到：' + (e && e.message ? e.message : e));
    } finally { running = false; }
  };
  setTimeout(check, 20000);
  setInterval(check, 600000);
  setInterval(() => {
    const now = signedIn();
    if (now && !wasSignedIn) setTimeout(check, 3000);
    wasSignedIn = now;
  }, 30000);
});

// 9. User folders.
bootStep('[用户文件夹] 启动失败', null, () => {
  if (!window.K4UserFolders) return;
  if (typeof K4UserFolders.onChange === 'function') {
    K4UserFolders.onChange((kind) => { if (kind === 'sounds' && typeof refreshSoundChoices === 'function') refreshSoundChoices(); });
  }
  return Promise.resolve(K4UserFolders.start({
    toast: (text, level, ms) => UI.toast(text, level || 'info', ms || 3500),
    log: (text, level) => debugLine('[用户文件夹] ' + text + (level && level !== 'info' ? ' (' + level + ')' : '')),
  })).catch((e) => { if (window.ERR) ERR.report('UI_ACTION_FAILED', { message: '用户文件夹没启动：' + (e && e.message ? e.message : e) }); });
});

// 10. Jank recorder.
bootStep('[卡顿] 启动失败', null, () => {
  if (!window.K4Jank) return;
  K4Jank.setContext(() => {
    const tasks = typeof taskList !== 'undefined' && Array.isArray(taskList) ? taskList : [];
    const rt = typeof linkRuntime !== 'undefined' ? linkRuntime : null;
    const held = typeof taskHoldsImageText === 'function' ? tasks.filter((t) => t && taskHoldsImageText(t)).length : null;
    return {
      active: typeof aiRuntime !== 'undefined' && aiRuntime.activeTasks ? Object.entries(aiRuntime.activeTasks) : [],
      linkPending: rt && rt.pending ? Object.keys(rt.pending).length : 0,
      tasks: tasks.length,
      tasksWithImageText: held,
    };
  });
  K4Jank.start();
});
