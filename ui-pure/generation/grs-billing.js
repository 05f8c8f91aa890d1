/* K4GrsBilling — the account side of a run, prepared before anything is sent: the GRS relay
 * channel with its two key sources (a quota-limited sub-key the online service issues per run,
 * or the user's own GRS key, never chosen for the user), the report of consumed attempts after
 * a GRS run, the platform-quota line of the settings, the refusal of the platform compute
 * source for ordinary image generation, the providers' billing routes, and the one no-refund
 * text every charging confirmation shows. The main script's functions (its shared scope's
 * global functions) are called by their names; its runtime record and helpers come through
 * `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let aiRuntime, aiStr, aiNum, aiErrText;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiRuntime, aiStr, aiNum, aiErrText } = services); }

  // ── GRS channel and platform billing ──
  const GRS_KEY_STATUS_CODES = Object.freeze({ no_balance: 'COMPUTE_NO_BALANCE', paused: 'COMPUTE_PAUSED', create_failed: 'COMPUTE_CREATE_FAILED' });
  const GRS_SOURCE_REQUIRED_TEXT = '请先在设置里选 GRS 用哪把 Key（走平台额度 / 走 GRS 官方 Key）';
  function aiBackend() { return window.K4Backend && typeof K4Backend === 'object' ? K4Backend : null; }
  // The empty value of older settings meant "automatic": it never picks the user's own paid key.
  function grsKeySource() { const m = aiStr(aiSettings().grsMode); return m === 'proxy' ? true : m === 'byok' ? false : null; }
  function grsUsesProxy() {
    const v = grsKeySource();
    if (v === null) throw aiError(GRS_SOURCE_REQUIRED_TEXT, 'COMPUTE_KEY_SOURCE_REQUIRED');
    return v;
  }
  function grsTaskTargets(task, request) {
    return [task && task.connectionSlot, request && request.connectionSlot, request && request.provider].some((v) => aiStr(v) === 'grs');
  }
  function aiProviderReady() {
    try {
      const s = aiSettings();
      if (aiStr(aiRuntime.connectionSlot || s.provider) === 'grs') {
        const proxy = grsKeySource();
        if (proxy === null) return false;
        return proxy ? aiSignedIn() : !!aiStr(s.grsKey).trim();
      }
      return !!(aiStr(aiRuntime.baseUrl).trim() || aiStr(aiRuntime.endpoint).trim()) && !!aiStr(aiRuntime.apiKey).trim();
    } catch (_) { return false; }
  }
  let grsSyncedMode = '';
  function grsSyncMode(mode) {
    const be = aiBackend();
    if (!be || typeof be.computeByok !== 'function' || grsSyncedMode === mode) return Promise.resolve();
    grsSyncedMode = mode;
    return Promise.resolve().then(() => be.computeByok(mode)).then(() => {}, () => { if (grsSyncedMode === mode) grsSyncedMode = ''; });
  }
  // Every GRS run asks afresh: sub-keys are made lazily, expire, and risk control may pause them.
  async function aiAttachGrsKey(task, payload, request) {
    if (!grsTaskTargets(task, payload) && !grsTaskTargets(null, request)) return null;
    if (!aiStr(payload.baseUrl).trim() && !aiStr(payload.endpoint).trim()) {
      const def = typeof wiring.GRS_RELAY_DEFAULT_URL() === 'string' ? wiring.GRS_RELAY_DEFAULT_URL() : '';
      if (def) { payload.baseUrl = def; if (request) request.baseUrl = def; }
    }
    if (!grsUsesProxy()) {
      if (!aiStr(aiSettings().grsKey).trim()) throw aiError('选了「自带 GRS Key」，但设置里还没填 Key', 'COMPUTE_BYOK_KEY_REQUIRED');
      task.grsMode = 'byok';
      if (aiSignedIn()) grsSyncMode('byok');
      return { mode: 'byok' };
    }
    if (!aiSignedIn()) throw aiError('「柳青禾托管」要先登录账号；不想登录可以在设置里改成「自带 GRS Key」', 'COMPUTE_LOGIN_REQUIRED');
    const be = aiBackend();
    if (!be || typeof be.computeKey !== 'function') throw aiError('当前版本不支持 GRS 托管', 'COMPUTE_KEY_FAILED');
    const ask = async () => { await grsSyncMode('proxy'); return be.computeKey(); };
    let answer;
    try {
      answer = await ask();
      if (answer && answer.mode === 'byok') { grsSyncedMode = ''; answer = await ask(); }
    } catch (e) {
      throw aiError('拿 GRS 托管 key 失败：' + aiErrText(e), e && e.code === 'AUTH_REQUIRED' ? 'COMPUTE_LOGIN_REQUIRED' : 'COMPUTE_KEY_FAILED');
    }
    const a = answer && typeof answer === 'object' ? answer : {};
    const status = aiStr(a.keyStatus);
    if (Object.prototype.hasOwnProperty.call(GRS_KEY_STATUS_CODES, status)) {
      throw aiError(aiStr(a.message) || 'GRS 托管暂时不能用', GRS_KEY_STATUS_CODES[status], {
        context: { '算力状态': status, '香蕉积分': aiStr(a.bananaPoints), '重试时间': aiStr(a.retryAfter), '暂停原因': aiStr(a.pausedReason) },
      });
    }
    if (!aiStr(a.key)) throw aiError('后台没有发 GRS key（状态：' + (status || '未知') + '）', 'COMPUTE_KEY_FAILED');
    if (status === 'low_balance') aiReport('COMPUTE_LOW_BALANCE', { message: aiStr(a.message), context: { '剩余': aiStr(a.balanceCached) } });
    if (a.allocation && a.allocation.state === 'manual') aiReport('COMPUTE_ALLOCATION_PENDING', { message: aiStr(a.allocation.message) });
    // The sub-key replaces whatever key the user typed: this run is billed to the platform quota.
    payload.apiKey = aiStr(a.key);
    task.grsMode = 'proxy';
    return a;
  }
  // The service bills every request sent, failed ones included: one report per run.
  function aiReportGrsAttempts(task, payload) {
    if (!task || task._grsReported || task.grsMode !== 'proxy' || !task._grsSubmitted) return;
    const be = aiBackend();
    if (!be || typeof be.computeRefill !== 'function') return;
    task._grsReported = true;
    const batch = Math.max(1, Math.trunc(aiNum(payload && payload.batch, aiNum(task.batch, 1))));
    const outputs = Array.isArray(task.outputs) ? task.outputs.length : 0;
    const attempts = Math.max(batch, outputs);
    Promise.resolve().then(() => be.computeRefill(attempts)).then((r) => {
      const a = r && typeof r === 'object' ? r : {};
      if (a.paused) aiAddLog('GRS 托管：今日额度已用满，明天 0 点自动恢复', 'warn');
      else if (a.throttled) aiAddLog('GRS 托管：短时用得太多被限速，稍等一会再发', 'warn');
      else if (a.code && a.message) aiAddLog('GRS 托管：' + aiStr(a.message), 'warn');
      else if (a.remaining !== undefined && a.remaining !== null) aiAddLog('GRS 余额已同步 · 剩 ' + aiStr(a.remaining), 'info');
    }, (e) => aiAddLog('GRS 张数回报失败（不影响本次结果）：' + aiErrText(e), 'warn'));
  }
  let grsQuotaSeq = 0;
  let grsQuotaBusy = null;
  function refreshGrsQuota() {
    if (grsQuotaBusy) { grsQuotaBusy.again = true; return grsQuotaBusy.promise; }
    const nodes = () => Array.from(document.querySelectorAll('[data-grs-quota]'));
    if (!nodes().length) return Promise.resolve();
    const paint = (text) => { for (const n of nodes()) n.textContent = text; };
    const seq = ++grsQuotaSeq;
    const job = { again: false, promise: null };
    grsQuotaBusy = job;
    job.promise = (async () => {
      try {
        if (grsKeySource() !== true) { paint('走 GRS 官方 Key：花你自己的钱，不扣平台额度'); return; }
        if (!aiSignedIn()) { paint('平台额度：还没登录 —— 在下面「平台账号」里登录后就能看到'); return; }
        const be = aiBackend();
        if (!be || typeof be.points !== 'function') { paint('平台额度：当前版本读不到（不显示假数字）'); return; }
        paint('平台额度：正在读取…');
        let reply;
        try { reply = await be.points(); } catch (e) { if (seq === grsQuotaSeq) paint('平台额度：读取失败（' + Array.from(aiErrText(e)).slice(0, 40).join('') + '）'); return; }
        if (seq !== grsQuotaSeq) return;
        const raw = reply && reply.balances && typeof reply.balances === 'object' ? reply.balances.banana : undefined;
        const n = raw === undefined || raw === null || raw === '' ? NaN : Number(raw);
        if (!Number.isFinite(n)) paint('平台额度：后台没返回余额（不显示假数字）');
        else if (n > 0) paint('平台额度余 ' + n.toLocaleString('zh-CN') + '（香蕉积分）· 用完了去「账单与兑换」用卡密充值');
        else paint('平台额度余 0（香蕉积分）—— 用完了，去「账单与兑换」用卡密充值后就能生成');
      } finally {
        grsQuotaBusy = null;
        if (job.again) refreshGrsQuota();
      }
    })();
    return job.promise;
  }
  function aiPlatformRoute(provider) {
    const p = aiStr(provider).toLowerCase();
    if (p === 'aji') return 'banana';
    if (p === 'rh' || p === 'runninghub') return 'runninghub';
    if (p === 'forge') return 'comfyui';
    return p;
  }
  function aiPreparePlatformTask(task, payload) {
    const be = aiBackend();
    const needed = be && typeof be.requiresPlatformAccount === 'function' ? !!be.requiresPlatformAccount(payload.provider, payload.computeSource) : aiStr(payload.computeSource) === 'platform';
    if (!needed) return null;
    if (!aiSignedIn()) throw aiError('平台算力需要先登录 K4 账号；自己的第三方 API 可选择“其他”直接使用', 'PLATFORM_LOGIN_REQUIRED');
    if (task && task.platformBilling) return task.platformBilling;
    throw aiError('平台 Banana 服务尚未配置。请选择自己的服务 / API Key，或等待管理员开放平台算力；本次未扣费', 'PLATFORM_IMAGE_SERVICE_UNCONFIGURED');
  }
  // The one wording of this promise; every confirmation of a charging run shows it.
  function billingNoRefundText(points) {
    const n = Number(points);
    return '⚠ 提交那一刻就扣掉本批费用' + (Number.isFinite(n) && n > 0 ? '（' + n.toLocaleString('zh-CN') + ' 积分）' : '') + '，不是生成完再扣。\n'
      + '⚠ 扣掉的费用【不退回】：生成失败不退、中途取消不退、自己放弃不退；\n'
      + '   失败后点重试会【重新扣一次】（不是补上次那次）。\n'
      + '⚠ 退出软件后没来得及返回的结果会丢失，费用照样不退。\n'
      + '确认要继续吗？';
  }

  // Listeners and watchers, attached where the main script used to attach them.
  let installed = false;
  function install() {
    if (installed) return;
    installed = true;
    window.addEventListener('lumivander:settings-changed', () => { refreshGrsQuota(); });
    (function grsQuotaFollowsService() {
      const be = aiBackend();
      if (be && typeof be.onChange === 'function') be.onChange(() => { refreshGrsQuota(); });
    })();
  }

  root.K4GrsBilling = Object.freeze({
    configure, install, aiBackend, aiProviderReady, aiAttachGrsKey, aiReportGrsAttempts, refreshGrsQuota, aiPlatformRoute, aiPreparePlatformTask, billingNoRefundText,
  });
})(window);
