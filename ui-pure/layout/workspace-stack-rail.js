/* K4WorkspaceStackRail — while a workspace fills the detail card, the task stack and the
 * ordinary notices of the error stack are hidden and summarised by a small rail at the top of
 * the workspace with their counts and a way back to them. A blocking error stack (an explicit
 * L3 or L4 decision) stays usable. Any number of mutations coalesce into one refresh per
 * animation frame. */
(function (root) {
  'use strict';

  const doc = root.document;
  const detail = doc.getElementById('detail');
  const tasks = doc.getElementById('tasks');
  const errors = doc.getElementById('errors');
  let frame = 0;
  let rail = null;
  let buttons = null;
  let active = false;
  let busy = false;
  const hidden = { tasks: false, errors: false };

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const blocking = () => !!errors && (errors.classList.contains('has-blocking') || errors.hasAttribute('data-k4-confirmation') ||
    !!errors.querySelector('.error-card[data-severity="L3"], .error-card[data-severity="L4"]'));
  const taskCount = () => (tasks ? tasks.querySelectorAll('.task:not(.leaving)').length : 0);
  const noticeCount = () => (errors ? Array.from(errors.querySelectorAll('.error-card')).filter((c) => !/^L[34]$/.test(c.getAttribute('data-severity') || '')).length : 0);

  function clear() {
    if (rail) rail.remove();
    rail = null;
    buttons = null;
    active = false;
    hidden.tasks = hidden.errors = false;
    doc.body.classList.remove('k4-workspace-stacks-summary');
    if (tasks) tasks.removeAttribute('aria-hidden');
    // A class removed that is not there still rewrites the attribute, which the error stack's
    // observer sees: the rail would refresh again every frame for as long as no workspace shows.
    if (errors) { errors.removeAttribute('aria-hidden'); if (errors.classList.contains('k4-rail-keep')) errors.classList.remove('k4-rail-keep'); }
  }

  function setButton(b, label, n) {
    const text = label + ' ' + n;
    if (b.textContent !== text) b.textContent = text;
    b.disabled = busy || n === 0;
    b.setAttribute('aria-label', '保存并返回查看' + label + '，共 ' + n + ' 项');
    b.title = '先保存并返回，再查看原' + label + '卡片；任务会继续运行';
  }

  function refreshNow() {
    frame = 0;
    const host = detail && detail.classList.contains('workspace-host') && detail.classList.contains('show') && detail.querySelector('.k4-workspace-inline');
    if (!host) { clear(); return; }
    if (!rail || !rail.isConnected) {
      const scroll = detail.querySelector('.dc-scroll') || detail;
      rail = el('nav', 'k4-workspace-stack-rail');
      rail.setAttribute('aria-label', '任务与提示');
      el('span', 'k4-rail-text', rail, '返回查看');
      const t = el('button', 'k4-rail-btn', rail); t.type = 'button'; t.setAttribute('data-rail', 'tasks');
      const e = el('button', 'k4-rail-btn', rail); e.type = 'button'; e.setAttribute('data-rail', 'errors');
      t.addEventListener('click', () => reveal('tasks'));
      e.addEventListener('click', () => reveal('errors'));
      buttons = { tasks: t, errors: e };
      scroll.prepend(rail);
    }
    active = true;
    doc.body.classList.add('k4-workspace-stacks-summary');
    hidden.tasks = true;
    hidden.errors = !blocking();
    if (tasks) tasks.setAttribute('aria-hidden', 'true');
    if (errors) {
      if (hidden.errors) errors.setAttribute('aria-hidden', 'true'); else errors.removeAttribute('aria-hidden');
      errors.classList.toggle('k4-rail-keep', !hidden.errors);
    }
    setButton(buttons.tasks, '任务', taskCount());
    setButton(buttons.errors, '提示', noticeCount());
  }
  function refresh() { if (!frame) frame = root.requestAnimationFrame(refreshNow); }

  async function reveal(kind) {
    if (busy || !active) return false;
    busy = true;
    refreshNow();
    try {
      const W = root.K4Workspaces;
      if (W && typeof W.requestCloseAll === 'function' && !(await W.requestCloseAll())) return false;
      if (root.K4NavigationShell && typeof root.K4NavigationShell.back === 'function') await root.K4NavigationShell.back();
      root.setTimeout(() => {
        const stack = kind === 'tasks' ? tasks : errors;
        if (!stack) return;
        const card = stack.querySelector(kind === 'tasks' ? '.task:not(.leaving)' : '.error-card');
        const control = card && (card.querySelector('button, [tabindex], a, input') || card);
        if (control) {
          if (!control.hasAttribute('tabindex') && !/^(BUTTON|A|INPUT)$/.test(control.tagName)) control.setAttribute('tabindex', '-1');
          try { control.focus({ preventScroll: true }); } catch (_) {}
        }
        stack.classList.add('k4-stack-revealed');
        root.setTimeout(() => stack.classList.remove('k4-stack-revealed'), 900);
      }, 120);
      return true;
    } catch (e) {
      if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report('LAYOUT_FAILED', { message: e && e.message ? e.message : String(e) });
      return false;
    } finally {
      busy = false;
      refresh();
    }
  }

  if (detail && tasks && errors && typeof root.MutationObserver === 'function') {
    new root.MutationObserver(refresh).observe(detail, { attributes: true, attributeFilter: ['class'] });
    const body = doc.getElementById('dcBody');
    if (body) new root.MutationObserver(refresh).observe(body, { childList: true });
    new root.MutationObserver(refresh).observe(tasks, { childList: true });
    new root.MutationObserver(refresh).observe(errors, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'data-k4-confirmation'] });
  }

  root.K4WorkspaceStackRail = {
    refresh,
    isHidden: (kind) => active && !!hidden[kind],
    reveal,
  };
})(window);
