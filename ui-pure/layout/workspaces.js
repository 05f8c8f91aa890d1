/* K4Workspaces — large tool surfaces shown inside the main window's detail card instead of as
 * floating dialogs: at most one per id, a close protocol a workspace may refuse or delay (to
 * ask about unsaved changes), and all of them closed when the account changes. The same file
 * arranges the settings page "连接与账号" and runs its ComfyUI connection check. */
(function (root) {
  'use strict';

  const registry = new Map();
  let host = null;
  const doc = root.document;

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const errorOf = (message, code) => { const e = new Error(message); if (code) e.code = code; return e; };
  const attached = (h) => !!h && !h.closed && h.element.isConnected;
  const firstControl = (node) => node && node.querySelector('button:not([disabled]), input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])');
  function focusFirst(h) { const c = firstControl(h.element); if (c) { try { c.focus({ preventScroll: true }); } catch (_) { c.focus(); } } }
  let idSeq = 0;

  function mount(container, id, title, description, mountFn, options) {
    if (!container || typeof container.appendChild !== 'function') throw errorOf('工具工作区尚未就绪');
    const key = String(id);
    const existing = registry.get(key);
    if (existing && attached(existing)) { focusFirst(existing); return existing; }
    if (existing) existing.forceClose();
    const opts = options || {};
    const opener = doc.activeElement;
    const element = el('section', 'k4-workspace k4-workspace-inline');
    element.setAttribute('role', 'region');
    element.setAttribute('data-workspace', key);
    // A host whose own navigation row names the workspace and steps back from it (the level-3
    // card) says so: a second title and a second back button under that row would only repeat
    // it. The heading stays, hidden, as the name of the region.
    const hosted = opts.hosted === true;
    if (hosted) element.classList.add('k4-workspace-hosted');
    const head = el('header', 'k4-workspace-head', element);
    const titleEl = el('h2', 'k4-workspace-title', head, title || '');
    titleEl.id = 'k4ws-title-' + (++idSeq);
    element.setAttribute('aria-labelledby', titleEl.id);
    el('p', 'k4-workspace-desc', head, description || '');
    let back = null;
    if (hosted) {
      titleEl.hidden = true;
      if (!description) head.hidden = true;
    } else {
      back = el('button', 'k4-workspace-back', head);
      back.type = 'button';
      back.setAttribute('aria-label', '返回');
      if (root.ICON && typeof root.ICON.set === 'function') { root.ICON.set(back, 'arrowLeft', 18); el('span', 'k4-workspace-back-text', back, '返回'); } else back.textContent = '返回';
    }
    const body = el('div', 'k4-workspace-body', element);
    const footer = el('footer', 'k4-workspace-footer', element);
    const state = el('div', 'k4-workspace-state', footer);
    state.setAttribute('role', 'status');

    let guard = null;
    let pending = null;
    let cleanup = null;
    let unsaved = null;
    const h = {
      dialog: element, element, body, footer, state, closed: false,
      setBeforeClose(cb) { guard = typeof cb === 'function' ? cb : null; },
      close(force, reason) { return close(force === true, reason || 'close'); },
      forceClose() { return close(true, 'invalidation'); },
    };
    function finish(reason) {
      if (h.closed) return true;
      h.closed = true;
      try { if (root.UISelect && typeof root.UISelect.close === 'function') root.UISelect.close(); } catch (_) {}
      if (unsaved) { try { unsaved.cancel(); } catch (_) {} }
      try { if (cleanup) cleanup(); } catch (e) { root.console.warn('[工作区] 清理失败', e); }
      element.remove();
      if (registry.get(key) === h) registry.delete(key);
      root.removeEventListener('keydown', onKey, true);
      try { if (typeof opts.onClose === 'function') opts.onClose(h, { reason }); } catch (e) { root.console.warn('[工作区] onClose 出错', e); }
      if (reason === 'close' && opener && opener.isConnected && !(opener.closest && opener.closest('[inert]'))) {
        try { opener.focus({ preventScroll: true }); } catch (_) {}
      }
      return true;
    }
    function close(force, reason) {
      if (h.closed) return true;
      if (force) return finish(reason);
      if (element.hasAttribute('data-k4-modal-suspended')) return false;
      if (pending) return pending;
      let verdict;
      try { verdict = guard ? guard(h, { reason }) : true; } catch (e) { state.textContent = e && e.message ? e.message : String(e); return false; }
      if (verdict === false) return false;
      if (verdict && typeof verdict.then === 'function') {
        pending = Promise.resolve(verdict).then((v) => (v === false ? false : finish(reason)), (e) => { state.textContent = e && e.message ? e.message : String(e); return false; })
          .finally(() => { pending = null; });
        return pending;
      }
      return finish(reason);
    }
    // A click never passes its event as the force argument.
    if (back) back.addEventListener('click', () => { close(false, 'close'); });
    function onKey(e) {
      if (e.key !== 'Escape' || e.defaultPrevented || h.closed || !element.contains(doc.activeElement)) return;
      e.preventDefault();
      e.stopPropagation();
      close(false, 'close');
    }
    root.addEventListener('keydown', onKey, true);
    h._setUnsaved = (u) => { unsaved = u; h.cancelUnsaved = u ? u.cancel : undefined; h.unsavedChoice = u ? u.promise : undefined; };
    registry.set(key, h);
    container.appendChild(element);
    try {
      const r = typeof mountFn === 'function' ? mountFn(h) : null;
      if (typeof r === 'function') cleanup = r;
    } catch (e) {
      finish('invalidation');
      throw e;
    }
    return h;
  }

  function open(id, title, description, mountFn) {
    const existing = registry.get(String(id));
    if (existing && attached(existing)) { focusFirst(existing); return existing; }
    if (host && typeof host.open === 'function') return host.open({ id, title, description, mount: mountFn });
    const target = doc.getElementById('dcBody') || doc.body;
    return mount(target, id, title, description, mountFn);
  }

  function requestCloseAll(except) {
    const list = Array.from(registry.entries()).filter(([k]) => k !== String(except)).map(([, h]) => h);
    let chain = Promise.resolve(true);
    for (const h of list) chain = chain.then((ok) => (ok ? Promise.resolve(h.close(false, 'navigation')).then((r) => r !== false) : false));
    return chain;
  }

  function confirmUnsaved(h, save) {
    if (!h || h.closed) return Promise.resolve(true);
    if (h.unsavedChoice) return h.unsavedChoice;
    const group = el('div', 'k4-workspace-unsaved');
    group.setAttribute('role', 'group');
    group.setAttribute('aria-label', '尚未保存的修改');
    el('span', 'k4-workspace-unsaved-t', group, '尚未保存的修改');
    let resolve;
    const promise = new Promise((r) => { resolve = r; });
    const done = (v) => { group.remove(); h._setUnsaved(null); resolve(v); };
    const keep = el('button', 'k4-workspace-btn', group, '继续编辑'); keep.type = 'button';
    const drop = el('button', 'k4-workspace-btn', group, '放弃修改'); drop.type = 'button';
    const saveBtn = el('button', 'k4-workspace-btn primary', group, '保存并返回'); saveBtn.type = 'button';
    keep.addEventListener('click', () => done(false));
    drop.addEventListener('click', () => done(true));
    saveBtn.addEventListener('click', async () => {
      try { await save(); done(true); } catch (e) { h.state.textContent = e && e.message ? e.message : String(e); }
    });
    h.footer.prepend(group);
    h._setUnsaved({ cancel: () => done(false), promise });
    keep.focus();
    return promise;
  }

  function adoptLegacy(id, title, element, closeSurface, onError) {
    const opened = open(id, title, '', (h) => {
      h.element.classList.add('k4-workspace-surface');
      element.setAttribute('open', '');
      element.setAttribute('data-ui-overlay', 'false');
      h.body.appendChild(element);
      h.setBeforeClose(async () => {
        try {
          await closeSurface(true);
        } catch (e) {
          const message = e && e.message ? e.message : String(e);
          h.state.textContent = message;
          if (typeof onError === 'function') onError(e);
          return false;
        }
        return !element.isConnected || !h.body.contains(element);
      });
    });
    return Promise.resolve(opened).then((h) => {
      if (!h) throw errorOf('已取消打开工作区', 'WORKSPACE_OPEN_CANCELLED');
      return h;
    });
  }

  function invalidate() { for (const h of Array.from(registry.values())) h.forceClose(); }

  function visibleNode(node) {
    if (!node || !node.isConnected) return false;
    for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
      const cs = root.getComputedStyle(n);
      if (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0) return false;
    }
    return true;
  }
  const hasEmbedded = () => Array.from(registry.values()).some(attached);
  const hasVisibleEmbedded = () => Array.from(registry.values()).some((h) => attached(h) && visibleNode(h.element));

  // ── Services page ("连接与账号") ─────────────────────────────────────────────────────
  function section(parent, title, note, anchor) {
    const s = el('section', 'settings-section k4-service-section', parent);
    el('h3', 'settings-section-title', s, title);
    if (note) el('p', 'settings-note', s, note);
    return s;
  }
  function fieldOf(panel, setting) {
    const input = panel.querySelector('[data-setting="' + setting + '"]');
    if (!input) return null;
    return input.closest('.settings-field, label, .settings-row') || input;
  }
  function arrangeServices(h) {
    const body = h && h.body;
    const panel = body && body.querySelector('.settings-panel');
    if (!panel) return null;
    const sections = Array.from(panel.querySelectorAll(':scope > section, :scope > .settings-section'));
    const [account, own] = sections;
    if (!account || !own) return null;
    const status = account.querySelector('[data-account-status], .account-status');
    const accTitle = account.querySelector('h3, .settings-section-title');
    if (status && accTitle) accTitle.after(status);
    const holder = el('div', 'k4-service-scroll');
    const platform = section(holder, '平台算力', '使用平台算力前请登录账号。提交任务前显示报价，确认后扣费。');
    const local = section(holder, '本地与自有工作流', '填写自己的 ComfyUI 地址；本地 K4 控制服务默认使用 127.0.0.1:37900，工作流服务使用 37901。');
    for (const s of ['imageComputeSource', 'workflowSource']) { const f = fieldOf(panel, s); if (f) platform.appendChild(f); }
    for (const s of ['comfyUrl', 'comfyKey']) { const f = fieldOf(panel, s); if (f) local.appendChild(f); }
    const panelStatus = panel.querySelector(':scope > .settings-status, [data-settings-status]');
    if (panelStatus) own.appendChild(panelStatus);
    const mark = (s, anchor) => {
      s.setAttribute('data-sec-anchor', anchor);
      s.setAttribute('data-service-tab', anchor);
      s.setAttribute('data-service-page', anchor);
      s.id = 'setsec-' + anchor;
    };
    mark(account, 'account'); mark(platform, 'platform'); mark(own, 'own'); mark(local, 'local');
    const button = (parent, label, run) => { const b = el('button', 'k4-service-btn', parent, label); b.type = 'button'; b.addEventListener('click', run); return b; };
    button(account, '查看账单与兑换', () => { try { if (root.K4AccountCenter && root.K4AccountCenter.open) root.K4AccountCenter.open('billing'); } catch (_) {} });
    button(own, '网络体检与报告', () => { try { if (root.K4NetworkDoctor && root.K4NetworkDoctor.open) root.K4NetworkDoctor.open(); } catch (_) {} });
    const checkBtn = button(local, '检查 ComfyUI 连接', () => { checkComfy({ button: checkBtn, result: resultLine, panel: body }); });
    const resultLine = el('div', 'k4-service-result', local, '尚未检查连接。');
    resultLine.setAttribute('role', 'status');
    const others = sections.slice(2);
    holder.prepend(account, platform);
    holder.insertBefore(own, local);
    for (const o of others) holder.appendChild(o);
    panel.appendChild(holder);
    body.classList.add('k4-service-layout');
    if (h.state) h.state.textContent = '连接信息修改后自动保存在本机；请主动测试以确认可用。';
    body.addEventListener('click', (e) => {
      const tab = e.target && e.target.closest && e.target.closest('[data-service-tab]');
      if (!tab || tab.tagName === 'SECTION') return;
      const target = holder.querySelector('section[data-sec-anchor="' + tab.getAttribute('data-service-tab') + '"]');
      if (!target || target.contains(e.target)) return;
      const fold = target.closest('.settings-fold');
      if (fold && !fold.classList.contains('open') && typeof fold._foldSetOpen === 'function') fold._foldSetOpen(true);
      target.scrollIntoView({ behavior: 'smooth', block: 'start' });
    });
    h.focusSection = (anchor) => { const t = holder.querySelector('#setsec-' + anchor); if (t) t.scrollIntoView({ behavior: 'smooth', block: 'start' }); return !!t; };
    return h;
  }

  // ── ComfyUI check ───────────────────────────────────────────────────────────────────
  let checking = false;
  function comfyTarget(address) {
    let u;
    try { u = new URL(String(address || '').trim()); } catch (_) { return null; }
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password) return null;
    u.search = '';
    u.hash = '';
    u.pathname = u.pathname.replace(/\/$/, '') + '/system_stats';
    return u.toString();
  }
  function worldOf(panel) {
    const s = root.LUMIVANDER_STORAGE;
    const b = root.K4Backend;
    let signedIn = false;
    try { signedIn = !!(b && b.state && b.state().signedIn); } catch (_) {}
    const url = panel ? panel.querySelector('[data-setting="comfyUrl"]') : null;
    return JSON.stringify([s ? s.namespaceId() : '', url ? url.value : '', signedIn, typeof settingsNamespace === 'function' ? settingsNamespace() : '']);
  }
  async function checkComfy({ button, result, panel, address, key } = {}) {
    if (checking) return null;
    checking = true;
    const root0 = panel || doc;
    const urlField = root0.querySelector('[data-setting="comfyUrl"]');
    const keyField = root0.querySelector('[data-setting="comfyKey"]');
    const addr = address !== undefined ? address : (urlField ? urlField.value : '');
    const secret = key !== undefined ? key : (keyField ? keyField.value : '');
    const world = worldOf(panel);
    const show = (text) => { if (result) result.textContent = text; };
    if (button) button.disabled = true;
    show('正在检查 ComfyUI…');
    let message = null;
    let devices = 0;
    try {
      const target = comfyTarget(addr);
      if (!target) { message = '请填写不含账号密码的 HTTP 或 HTTPS 服务地址'; return finish(); }
      const headers = {};
      if (String(secret || '').trim()) headers.Authorization = 'Bearer ' + String(secret).trim();
      let reply;
      try {
        if (root.uiwin && root.uiwin.http && typeof root.uiwin.http.fetch === 'function') {
          reply = await root.uiwin.http.fetch({ url: target, method: 'GET', headers, timeoutMs: 10000 });
        } else {
          const ctl = new root.AbortController();
          const timer = root.setTimeout(() => ctl.abort(), 10000);
          try {
            const res = await root.fetch(target, { method: 'GET', headers, signal: ctl.signal, cache: 'no-store' });
            reply = { ok: res.ok, status: res.status, body: await res.text() };
          } finally { root.clearTimeout(timer); }
        }
      } catch (_) { reply = { ok: false }; }
      if (!reply || !reply.ok) {
        const status = reply && Number(reply.status) > 0 ? '（HTTP ' + reply.status + '）' : '';
        message = '连接失败' + status + '，请确认服务已启动、地址和 Key 正确';
        return finish();
      }
      let data = reply.body;
      if (typeof data === 'string') { try { data = JSON.parse(data); } catch (_) { data = null; } }
      if (!data || typeof data !== 'object' || !data.system || !Array.isArray(data.devices)) {
        message = '地址可以访问，但不是可识别的 ComfyUI 服务';
        return finish();
      }
      devices = data.devices.length;
      return finish();
    } finally {
      checking = false;
      if (button) button.disabled = false;
    }
    function finish() {
      // Dropped when the page, the account, the settings or the address changed meanwhile.
      if (worldOf(panel) !== world || (panel && !panel.isConnected)) return null;
      if (message) {
        show(message);
        if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report('PROVIDER_TEST_FAILED', { message, resolveKey: 'comfy-test' });
        return { ok: false, message };
      }
      const text = 'ComfyUI 连接正常 · ' + devices + ' 个计算设备；实际生成仍需对应工作流、模型和节点。';
      show(text);
      if (root.ERR && typeof root.ERR.resolve === 'function') root.ERR.resolve('comfy-test');
      return { ok: true, message: text, devices };
    }
  }

  root.addEventListener('lumivander:storage-context', invalidate);

  root.K4Workspaces = {
    configure(services) { host = services && typeof services === 'object' ? services : null; },
    open, mount,
    close: (id) => { const h = registry.get(String(id)); return h ? h.close(false, 'close') : true; },
    get: (id) => registry.get(String(id)) || null,
    all: () => Array.from(registry.values()),
    requestCloseAll, adoptLegacy, confirmUnsaved, arrangeServices, invalidate,
    hasEmbedded, hasVisibleEmbedded,
    checkComfy,
    comfyTarget,
  };
})(window);
