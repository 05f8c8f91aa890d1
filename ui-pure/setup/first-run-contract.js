/* K4FirstRun — the user's consent to the terms of use on this machine. It lives in the page's
 * local storage under fixed keys (not per account, never sent anywhere) and is versioned: a
 * new version of the terms asks everybody once more. Areas that compute call `require` first
 * and go on only when it yields true. */
(function (root) {
  'use strict';

  const VERSION = '2026-11-v4';
  const tutorial = !!root.__K4_TUTORIAL__;
  // Inside the tutorial copy the real consent is never touched.
  const KEY = tutorial ? 'lumivander.k4.tutorial.first-use-consent.v1' : 'lumivander.k4.first-use-consent.v1';
  const RECEIPT_KEY = tutorial ? 'lumivander.k4.tutorial.first-use-consent.receipt' : 'lumivander.k4.first-use-consent.receipt';

  const TELEMETRY = '使用数据（遥测）默认开启：会上报软件版本、电脑和屏幕配置（几块屏、分辨率、显卡型号这类）、功能用了多少次、生成结果和耗时、报错码，以及首次引导里你选了哪些用法（比如会不会用 MJ、打算怎么出图，只有选项，不含任何你填的内容），用来定位问题和决定先改什么。登录后会跟你的账号关联，方便客服快速查到你遇到的问题；服务器上的明细保留 90 天。我们不上报你的图片、提示词和任何输入框里的字、自建预设、和柳青苗的对话，也不上报账号密码和 Key。完整清单在「设置 → 关于软件 → 我们收集哪些数据」，那里也能一键删除你的数据。随时可以在「设置 → 助手与隐私 → 使用数据」里关掉「发送使用与报错信息」开关，关掉后立刻停止发送（连启动事件都不发），不影响任何功能。';

  const TERMS = Object.freeze({
    version: VERSION,
    title: '首次使用说明与条款',
    body: 'Photoshop 与 UXP 联动可启用画布读取和结果传回；未连接时，其他不依赖这些能力的功能仍可使用。第三方图像服务和语言模型由你自行配置，调用内容可能产生服务商费用。平台算力会在提交前显示预估并先扣积分，失败、取消、部分返回或退出后不自动退款。自己的 API Key 默认只保存在本机，云端同步必须单独同意。社区、在线状态和客服数据遵守各自的隐私设置。\n\n' + TELEMETRY,
    detail: 'Agent 默认为只读，修改软件前需单独授权、确认并建立备份。不同意条款时不会启动生图、修图或工具计算。Photoshop、图像 API 与语言助手可在首次设置中按需配置，也可进入软件后再设置；之后可在设置中的存储与隐私查看访问边界和恢复规则。',
  });

  const DIALOG = Object.freeze({
    title: '首次使用说明与条款',
    body: '开始使用前，请确认你已了解：Photoshop 与 UXP 联动用于画布读取和结果传回；发送给第三方图像 API 或语言模型的内容由你选择并可能产生服务商费用；平台算力会在提交前显示预估并先扣积分，官方结果失败或退出后不自动退款；自己的 API Key 默认只保存在本机，云端同步必须单独同意；社区、在线状态和客服数据遵守各自的隐私设置。\n\n' + TELEMETRY,
    detail: 'Photoshop、图像 API 和语言助手可以在首次设置中按需配置，也可以进入软件后再设置。不同意时不会启动生图、修图或工具计算。之后可在“设置中的存储与隐私”查看访问边界和恢复规则。',
    confirm: '我知道了并同意',
    cancel: '暂不使用',
  });

  function storage() {
    try { return root.localStorage || null; } catch (_) { return null; }
  }

  // Any storage or parse failure reads as no receipt / no consent.
  function receipt() {
    try {
      const s = storage();
      const text = s ? s.getItem(RECEIPT_KEY) : null;
      if (text === null || text === undefined) return null;
      const r = JSON.parse(text);
      return r && typeof r === 'object' && !Array.isArray(r) ? r : null;
    } catch (_) { return null; }
  }

  function isComplete() {
    try {
      const s = storage();
      if (!s || s.getItem(KEY) !== 'accepted') return false;
      const text = s.getItem(RECEIPT_KEY);
      // The consent alone counts (a preset profile writes only that).
      if (text === null || text === undefined) return true;
      const r = JSON.parse(text);
      return !!r && typeof r === 'object' && r.version === VERSION;
    } catch (_) { return false; }
  }

  // The receipt first: a consent key without its receipt would count as accepted.
  function save() {
    try {
      const s = storage();
      if (!s) return false;
      s.setItem(RECEIPT_KEY, JSON.stringify({ version: VERSION, acceptedAt: new Date().toISOString() }));
      s.setItem(KEY, 'accepted');
      return true;
    } catch (_) { return false; }
  }

  function accept(version) {
    if (version !== VERSION) return false;
    return save();
  }

  function reset() {
    try {
      const s = storage();
      if (!s) return false;
      s.removeItem(KEY);
      s.removeItem(RECEIPT_KEY);
      return true;
    } catch (_) { return false; }
  }

  function reportSaveFailed() {
    const E = root.ERR;
    if (E && typeof E.report === 'function') {
      try { E.report('FIRST_USE_SAVE_FAILED', { message: '本机条款记录写入失败' }); } catch (_) {}
    }
  }

  function uiReady() { return root.UI && typeof root.UI.dialog === 'function'; }

  function ask(resolve) {
    root.UI.dialog({
      title: DIALOG.title, body: DIALOG.body, detail: DIALOG.detail, confirm: DIALOG.confirm, cancel: DIALOG.cancel,
      level: 'info', code: 'FIRST_USE_TERMS',
      onConfirm: () => {
        const saved = save();
        if (!saved) reportSaveFailed();
        resolve(saved);
      },
      onCancel: () => {
        const U = root.UI;
        if (U && typeof U.notice === 'function') {
          try { U.notice({ title: '尚未同意使用条款', body: '本次修图已阻断。完成阅读并同意后，才能开始计算。', confirm: '知道了', level: 'warn' }); } catch (_) {}
        }
        resolve(false);
      },
    });
  }

  let waiting = null;
  function require() {
    const S = root.K4Setup;
    if (S && typeof S.isBlocking === 'function' && S.isBlocking() === true) {
      // The terms are accepted in the setup window, which opens by itself while it is pending.
      try { if (typeof S.open === 'function') Promise.resolve(S.open()).catch(() => {}); } catch (_) {}
      return Promise.resolve(false);
    }
    if (isComplete()) return Promise.resolve(true);
    if (waiting) return waiting;
    waiting = new Promise((resolve) => {
      const finish = (v) => { waiting = null; resolve(v === true); };
      const attempt = (last) => {
        if (uiReady()) {
          try { ask(finish); } catch (_) { finish(false); }
          return;
        }
        if (last) { finish(false); return; }
        setTimeout(() => attempt(true), 0);
      };
      attempt(false);
    });
    return waiting;
  }

  const K4FirstRun = Object.freeze({
    isComplete,
    require,
    key: KEY,
    version: VERSION,
    describe: () => TERMS,
    accept,
    reset,
    receipt,
  });
  root.K4FirstRun = K4FirstRun;
})(typeof window !== 'undefined' ? window : globalThis);
