/* The blocking-error window's page. The freeze layer is visible from the first paint, so the
 * window can never be an invisible lock over the screen; without data after 1.5 s it turns
 * into the emergency close, and nothing that arrives later can turn that button into a
 * business confirmation while the user presses it. */
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const card = document.querySelector('.l4-card');
  const ICONS = { err: 'close', warn: 'warning', info: 'info', ok: 'check' };
  let gotData = false, emergency = false;

  function setIcon(level, symbol) {
    const box = $('l4Icon');
    if (window.ICON && ICONS[level]) ICON.set(box, ICONS[level], 32); else box.textContent = symbol || '⚠';
  }
  function fill(p) {
    if (emergency) return;
    if (p.backgroundOnly) {
      if (p.background) card.style.setProperty('--l4-bg', 'linear-gradient(rgba(5,7,11,.55), rgba(5,7,11,.75)), url("' + String(p.background).replace(/"/g, '%22') + '")');
      return;
    }
    gotData = true;
    const level = ['err', 'warn', 'info', 'ok'].includes(p.level) ? p.level : 'err';
    card.dataset.level = level === 'ok' ? 'info' : level;
    setIcon(level, p.icon);
    $('l4Title').textContent = p.title || '需要处理';
    $('l4Body').textContent = p.body || '';
    $('l4Detail').textContent = p.detail || '';
    $('l4Detail').hidden = !p.detail;
    $('l4Action').textContent = p.action || '立即处理';
    if (p.backgroundFallback) card.style.setProperty('--l4-bg', String(p.backgroundFallback));
  }

  setIcon('err');
  if (window.l4win) l4win.onData(fill);
  setTimeout(() => {
    if (gotData) return;
    emergency = true;
    card.dataset.level = 'warn';
    $('l4Icon').textContent = '⚠';
    $('l4Title').textContent = '冻结窗口没收到数据';
    $('l4Body').textContent = !window.l4win ? '桥接层未加载(l4win 不存在)' : (l4win.lastError || window.__childAdapterError || '主窗口没有发送数据');
    $('l4Detail').textContent = '这是异常状态，不是正常的报错弹窗。点下面的按钮可以强制关掉它。';
    $('l4Detail').hidden = false;
    $('l4Action').textContent = '强制关闭';
  }, 1500);

  $('l4Action').addEventListener('click', () => {
    if (emergency) {
      if (window.l4win) l4win.escape();
      else if (window.__K4__) window.__K4__.invoke('l4_escape', { id: String(window.__L4_WINDOW_ID__ || '') }).catch(() => {});
      return;
    }
    if (gotData && window.l4win) l4win.action();
  });
  // There is no close path but the button.
  window.addEventListener('keydown', (e) => { if (e.key === 'Escape') e.preventDefault(); }, true);
})();
