/* K4SignInForm — the sign-in form of the settings page's account section: the status line,
 * e-mail, password, the one-use picture captcha, remember-me, and the account buttons. The
 * online-service client K4Backend does the requests and keeps the signed-in state; this form
 * checks what it sends, fetches a fresh captcha after every attempt (the service uses one up,
 * right or wrong), and shows every failure in the status line and a toast, where the user is
 * looking. The settings page draws `markup()` into its account section and calls `bind`. */
(function (win) {
  'use strict';

  const text = (v) => (v === undefined || v === null ? '' : String(v));

  // The settings page's own building blocks, so the form looks like the page around it:
  // button(label, attributes, class) and note(text) → markup; toast(text, level, ms).
  let host = null;
  function configure(services) { host = services || null; }
  const btn = (label, attr, cls) => host.button(label, attr, cls);
  const note = (t) => host.note(t);
  const toast = (t, level, ms) => { if (host) host.toast(t, level, ms); };

  const CODE_TEXT = Object.freeze({
    ACCOUNT_EMAIL_EMPTY: '还没填邮箱 —— 填你注册用的邮箱',
    ACCOUNT_PASSWORD_EMPTY: '还没填密码',
    ACCOUNT_CAPTCHA_EMPTY: '还没填验证码 —— 照右边图上那几位填',
    CAPTCHA_NOT_READY: '验证码还没取到 —— 点一下右边那张图，等它显示出来再试',
    CAPTCHA_INVALID: '验证码不对或过期了 —— 点一下图换一张再填',
    LOGIN_FAILED: '邮箱或密码不对。连续错多次会临时锁一会儿，先确认密码再试',
    CARD_NOT_FOUND: '卡密不对 —— 检查有没有输错字符（易混的 0/O、1/I 不存在）',
    CARD_ALREADY_REDEEMED: '这张卡密已经用过了',
    AUTH_RATE_LIMITED: '试得太频繁了，等一会儿再试',
    BACKEND_UNREACHABLE: '连不上服务器 —— 检查网络后重试',
    BACKEND_REQUEST_FAILED: '连不上服务器 —— 检查网络后重试',
    NETWORK_OFFLINE: '现在没有网络 —— 恢复后再试',
  });
  let captchaId = '';
  let captchaUrl = '';
  let offChange = null;
  const fail = (code, message) => Object.assign(new Error(message), { code });
  function errorText(e) {
    const code = e && e.code ? String(e.code) : '';
    if (CODE_TEXT[code]) return CODE_TEXT[code];
    return text(e && e.message) || text(e && e.text) || '操作没成功';
  }
  function markup() {
    return '<div class="account-login" data-account-form>'
      + '<div class="settings-grid">'
      + '<label class="settings-field"><span class="settings-label">邮箱</span><input type="email" data-account-email autocomplete="username" placeholder="登录邮箱"></label>'
      + '<label class="settings-field"><span class="settings-label">密码</span><input type="password" data-account-password autocomplete="current-password" placeholder="只用于本次登录"></label>'
      + '<label class="settings-field"><span class="settings-label">验证码</span><input type="text" data-account-captcha autocomplete="off" maxlength="8" placeholder="输入右边图里的字符"></label>'
      + '<button type="button" class="account-captcha" data-account-captcha-img title="看不清？点一下换一张" aria-label="点一下换一张验证码"></button>'
      + '</div>'
      + '<label class="tgl settings-row"><span class="tgl-name">记住我（下次打开自动登录）</span><input type="checkbox" class="tgl-input" data-account-remember><span class="tgl-track" aria-hidden="true"></span></label>'
      + '<p class="settings-note" data-account-remember-status>本机没有记住任何账号</p>'
      + '<div class="settings-actions">' + btn('登录并验证', 'data-account-login', 'primary') + btn('注册账号', 'data-account-register')
      + btn('忘记密码', 'data-account-recovery') + btn('刷新积分', 'data-account-points') + btn('退出登录', 'data-account-logout')
      + btn('忘掉这台设备上的登录', 'data-account-forget') + '</div>'
      + note('这台电脑上只存登录凭证，从不存密码；凭证 30 天后过期，改密码会让它立刻作废；不勾「记住我」再登录一次就清掉，「忘掉这台设备上的登录」马上清掉。')
      + '</div>';
  }
  function statusLine(line) {
    win.document.querySelectorAll('[data-account-status]').forEach((n) => { n.textContent = line; });
  }
  function paintStatus() {
    const b = win.K4Backend;
    const st = b && typeof b.state === 'function' ? b.state() : {};
    const text = st.signedIn ? '已登录：' + ((st.account && st.account.email) || '当前账号') : '未登录：积分、云同步、云备份、客服、社区已置灰，登录后可用；自己的 API Key 不登录也能用';
    statusLine(text);
    win.document.querySelectorAll('[data-account-status-dot]').forEach((d) => d.classList.toggle('ok', !!st.signedIn));
  }
  // The service's captcha picture is SVG text: shown as an image, never as markup, so nothing in
  // it can run or reach the page.
  function showCaptcha(button, svg) {
    if (captchaUrl) { try { win.URL.revokeObjectURL(captchaUrl); } catch (_) {} captchaUrl = ''; }
    button.textContent = '';
    const img = win.document.createElement('img');
    img.alt = '验证码';
    img.setAttribute('data-account-captcha-pic', '');
    try { captchaUrl = win.URL.createObjectURL(new win.Blob([svg], { type: 'image/svg+xml' })); img.src = captchaUrl; } catch (_) {
      img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
    }
    button.appendChild(img);
  }
  async function fetchCaptcha(root) {
    const button = root.querySelector('[data-account-captcha-img]');
    const b = win.K4Backend;
    if (!button || !b || typeof b.captchaChallenge !== 'function') return;
    captchaId = '';
    button.textContent = '正在取…';
    try {
      const r = await b.captchaChallenge();
      if (!button.isConnected) return;
      captchaId = text(r && r.id);
      const svg = text(r && r.svg);
      if (svg) showCaptcha(button, svg); else button.textContent = '取不到验证码，点这里重试';
    } catch (e) {
      if (!button.isConnected) return;
      button.textContent = '取不到验证码（点这里重试）';
      console.warn('[验证码] 取码失败：' + text(e && e.message ? e.message : e));
    }
  }
  function refreshRememberStatus(root) {
    const b = win.K4Backend;
    const line = root.querySelector('[data-account-remember-status]');
    if (!line || !b || typeof b.remembered !== 'function') return;
    Promise.resolve().then(() => b.remembered()).then((r) => {
      if (!line.isConnected) return;
      if (r && r.email) {
        line.textContent = '本机已记住：' + r.email + ' · 下次打开自动登录';
        const sw = root.querySelector('[data-account-remember]');
        if (sw && !sw.checked) sw.checked = true;
      } else line.textContent = '本机没有记住任何账号';
    }, () => {});
  }
  function onAction(root, selector, run) {
    root.querySelectorAll(selector).forEach((button) => button.addEventListener('click', async (e) => {
      e.preventDefault();
      e.stopPropagation();
      try {
        await run(button);
      } catch (err) {
        const text = errorText(err);
        statusLine('⚠ ' + text);
        toast(text, 'warn', 4200);
        const code = err && err.code ? String(err.code) : 'BACKEND_ACCOUNT_FAILED';
        if (win.ERR && typeof win.ERR.report === 'function') win.ERR.report(code, { message: text, context: { code } });
        return;
      }
      paintStatus();
    }));
  }
  function bind(root) {
    if (!root.querySelector('[data-account-form]')) return;
    const b = () => win.K4Backend;
    const field = (k) => root.querySelector('[data-account-' + k + ']');
    const value = (k) => (field(k) ? field(k).value : '');
    if (typeof offChange === 'function') offChange();
    offChange = b() && typeof b().onChange === 'function' ? b().onChange(() => paintStatus()) : null;
    paintStatus();
    root.accountRefreshRememberStatus = () => refreshRememberStatus(root);
    const pic = field('captcha-img');
    if (pic) pic.addEventListener('click', () => { if (field('captcha')) field('captcha').value = ''; fetchCaptcha(root); });
    let tries = 0;
    const poll = () => {
      if (root.querySelector('[data-account-captcha-img]') && b()) { fetchCaptcha(root); return; }
      if (++tries < 40) setTimeout(poll, 250);
    };
    poll();
    // Every attempt uses up the captcha, right or wrong: a fresh one is fetched before the
    // error is shown, with the answer field emptied.
    const consumeCaptcha = async () => { if (field('captcha')) field('captcha').value = ''; await fetchCaptcha(root); };
    onAction(root, '[data-account-login]', async () => {
      const c = b();
      if (!c || typeof c.login !== 'function') throw new Error('后端客户端不可用');
      if (!value('email').trim()) throw fail('ACCOUNT_EMAIL_EMPTY', '还没填邮箱');
      if (!value('password')) throw fail('ACCOUNT_PASSWORD_EMPTY', '还没填密码');
      if (!value('captcha').trim()) throw fail('ACCOUNT_CAPTCHA_EMPTY', '还没填验证码');
      if (!captchaId) throw fail('CAPTCHA_NOT_READY', '验证码还没取到，点一下图里的验证码换一张');
      const remember = !!(field('remember') && field('remember').checked);
      try {
        await c.login(value('email'), value('password'), captchaId, value('captcha').trim(), remember);
      } catch (e) { await consumeCaptcha(); throw e; }
      toast('登录测试通过，平台账号已连接', 'ok', 1800);
      await consumeCaptcha();
      refreshRememberStatus(root);
    });
    onAction(root, '[data-account-register]', async () => {
      const c = b();
      if (!c || typeof c.register !== 'function') throw new Error('后端客户端不可用');
      if (!captchaId) throw fail('CAPTCHA_NOT_READY', '验证码还没取到，点一下图里的验证码换一张');
      const email = value('email').trim();
      try {
        await c.register(email, value('password'), email.split('@')[0].slice(0, 40), captchaId, value('captcha').trim());
      } catch (e) { await consumeCaptcha(); throw e; }
      toast('账号已注册并完成登录测试', 'ok', 1800);
      await consumeCaptcha();
    });
    onAction(root, '[data-account-logout]', async () => { await b().logout(); toast('已退出平台账号', 'ok', 1800); });
    onAction(root, '[data-account-forget]', async () => {
      const c = b();
      if (!c || typeof c.forget !== 'function') throw new Error('后端客户端不支持');
      await c.forget();
      toast('已清除本机保存的登录凭证，下次打开需要重新登录', 'ok', 2600);
      refreshRememberStatus(root);
    });
    onAction(root, '[data-account-points]', async () => {
      const c = b();
      if (!c || !c.state().signedIn) throw new Error('请先登录平台账号');
      const r = await c.points();
      const bal = (r && r.balances) || {};
      toast('通用积分 ' + (Number(bal.common) || 0) + ' · Banana 积分 ' + (Number(bal.banana) || 0), 'ok', 3000);
    });
    onAction(root, '[data-account-recovery]', async () => {
      const rec = win.K4AccountRecovery;
      if (!rec || typeof rec.open !== 'function') throw new Error('找回密码还没接入这一版');
      const wb = win.K4CanvasWorkbench;
      if (wb && typeof wb.browserVisible === 'function') wb.browserVisible(false);
      rec.open({ email: value('email'), onClose: () => { if (wb && typeof wb.browserVisible === 'function') wb.browserVisible(true); } });
    });
    onAction(root, '[data-setup-open]', async () => {
      if (!win.K4Setup || typeof win.K4Setup.open !== 'function') throw new Error('安装与修复还没接入这一版');
      await win.K4Setup.open();
    });
    refreshRememberStatus(root);
  }

  win.K4SignInForm = Object.freeze({ configure, markup, bind, action: onAction, statusLine, paintStatus, errorText, CODE_TEXT });
})(window);
