/* K4BrowserBookmarks — the editor of the embedded browser's bookmarks and task-lock switch, a
 * workspace "browser-bookmarks", and the reader the task tray uses. Everything is stored per
 * account; a change of account closes the editor and stops every store made before it. */
(function (root) {
  'use strict';

  const doc = root.document;
  const P = () => root.K4BrowserPreferences;
  let accountEpoch = 0;
  let editor = null;  // { handle, element, close }

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function storageKey() {
    const n = root.LUMIVANDER_STORAGE;
    return n && typeof n.key === 'function' ? n.key(P().KEY) : P().KEY;
  }
  function report(e) {
    try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report('BROWSER_PREFERENCES_FAILED', { message: e && e.message ? e.message : String(e) }); } catch (_) {}
  }

  // A store bound to the account it was made for.
  function store() {
    const epoch = accountEpoch;
    const key = storageKey();
    return P().createStore({
      storage: root.localStorage,
      key,
      check() { if (epoch !== accountEpoch || key !== storageKey()) throw P().fail('账号已切换，旧书签操作已停止'); },
    });
  }

  function read() { return store().load(); }

  function mount(container, options) {
    const o = options || {};
    if (editor && editor.element.isConnected) {
      const first = editor.element.querySelector('input');
      if (first) first.focus();
      return editor;
    }
    const s = store();
    const saved0 = s.load();
    let saved = saved0;
    let draft = saved.bookmarks.map((b) => ({ name: b.name, url: b.url }));
    const h = o.handle || null;

    const box = el('div', 'k4-browser-prefs', container);
    // Inside a container of its own (not the workspace) the list is not height-limited.
    if (o.inline || !h) box.classList.add('k4-browser-prefs-inline');
    const list = el('ol', 'k4-browser-prefs-list', box);
    const actions = el('div', 'k4-browser-prefs-actions', box);
    const addBtn = el('button', 'k4-btn', actions, '添加书签'); addBtn.type = 'button';
    const resetBtn = el('button', 'k4-btn', actions, '恢复默认书签'); resetBtn.type = 'button';
    let currentBtn = null;
    if (o.currentUrl) { currentBtn = el('button', 'k4-btn', actions, '加入当前网页'); currentBtn.type = 'button'; }
    const lockRow = el('label', 'k4-browser-prefs-lock', box);
    const lock = el('input', '', lockRow); lock.type = 'checkbox'; lock.checked = saved.idleLock;
    el('span', '', lockRow, '没有进行中任务时锁定网页');
    el('p', 'k4-browser-prefs-note', box, '默认开启。有任务时立即解锁，任务结束 4 秒后锁定；关闭后可自由浏览。锁定保留网页，不会刷新或退出网页账号。');
    const footer = h && h.footer ? h.footer : el('div', 'k4-browser-prefs-footer', box);
    const status = h && h.state ? h.state : el('div', 'k4-browser-prefs-status', footer);
    status.setAttribute('role', 'status');
    const saveBtn = el('button', 'k4-btn k4-btn-primary', footer, '保存'); saveBtn.type = 'button';

    function collect() {
      list.querySelectorAll('li').forEach((li, i) => {
        const [name, url] = li.querySelectorAll('input');
        if (draft[i]) draft[i] = { name: name.value, url: url.value };
      });
    }
    function draw(focusIndex) {
      list.textContent = '';
      if (!draft.length) el('li', 'k4-browser-prefs-empty', list, '还没有书签，可以添加网址。');
      draft.forEach((b, i) => {
        const li = el('li', 'k4-browser-prefs-row', list);
        const nameLabel = el('label', '', li); el('span', '', nameLabel, '名称');
        const name = el('input', '', nameLabel); name.maxLength = 120; name.value = b.name;
        const urlLabel = el('label', '', li); el('span', '', urlLabel, '网址');
        const url = el('input', '', urlLabel); url.maxLength = 2048; url.value = b.url;
        const buttons = el('div', 'k4-browser-prefs-row-buttons', li);
        const row = (text, disabled, fn) => {
          const btn = el('button', 'k4-btn', buttons, text);
          btn.type = 'button';
          btn.disabled = disabled;
          btn.setAttribute('aria-label', text + '书签 ' + (i + 1));
          btn.addEventListener('click', () => { collect(); fn(); });
        };
        row('上移', i === 0, () => { [draft[i - 1], draft[i]] = [draft[i], draft[i - 1]]; draw(); });
        row('下移', i === draft.length - 1, () => { [draft[i + 1], draft[i]] = [draft[i], draft[i + 1]]; draw(); });
        row('删除', false, () => { draft.splice(i, 1); draw(); });
        if (i === focusIndex) root.setTimeout(() => name.focus(), 0);
      });
    }
    const record = () => ({ version: 1, bookmarks: draft.map((b) => ({ name: b.name, url: b.url })), idleLock: lock.checked });
    function dirty() {
      collect();
      const a = JSON.stringify({ b: draft.map((b) => [b.name, b.url]), l: lock.checked });
      const b = JSON.stringify({ b: saved.bookmarks.map((x) => [x.name, x.url]), l: saved.idleLock });
      return a !== b;
    }
    function save() {
      collect();
      try {
        saved = s.save(record());
      } catch (e) {
        status.textContent = e && e.message ? e.message : String(e);
        report(e);
        throw e;
      }
      draft = saved.bookmarks.map((b) => ({ name: b.name, url: b.url }));
      lock.checked = saved.idleLock;
      draw();
      status.textContent = '已保存到当前账号的本机设置';
      if (typeof o.onSaved === 'function') { try { o.onSaved(saved); } catch (_) {} }
      return saved;
    }

    addBtn.addEventListener('click', () => {
      collect();
      if (draft.length >= P().MAX_BOOKMARKS) { status.textContent = '最多保存 200 个书签'; return; }
      draft.push({ name: '', url: '' });
      draw(draft.length - 1);
    });
    resetBtn.addEventListener('click', () => {
      collect();
      draft = P().defaults().bookmarks;
      draw();
      status.textContent = '已填回默认书签，保存后生效';
    });
    if (currentBtn) currentBtn.addEventListener('click', () => {
      collect();
      if (draft.length >= P().MAX_BOOKMARKS) { status.textContent = '最多保存 200 个书签'; return; }
      draft.push({ name: String(o.currentTitle || o.currentUrl), url: String(o.currentUrl) });
      draw();
    });
    saveBtn.addEventListener('click', () => { try { save(); } catch (_) {} });

    // The question about unsaved changes; a second close request waits for the same answer.
    let asking = null;
    function ask() {
      if (asking) return asking.promise;
      const opener = doc.activeElement;
      const group = el('div', 'k4-browser-prefs-unsaved');
      group.setAttribute('role', 'group');
      el('span', '', group, '书签尚未保存');
      let resolve;
      const promise = new Promise((r) => { resolve = r; });
      const done = (v) => {
        group.remove();
        asking = null;
        resolve(v);
        if (!v && opener && opener.isConnected) { try { opener.focus(); } catch (_) {} }
      };
      const keep = el('button', 'k4-btn', group, '继续编辑'); keep.type = 'button';
      const drop = el('button', 'k4-btn', group, '放弃修改'); drop.type = 'button';
      const both = el('button', 'k4-btn k4-btn-primary', group, '保存并返回'); both.type = 'button';
      keep.addEventListener('click', () => done(false));
      drop.addEventListener('click', () => done(true));
      both.addEventListener('click', () => { try { save(); done(true); } catch (_) {} });
      footer.prepend(group);
      asking = { promise, cancel: () => done(false) };
      keep.focus();
      return promise;
    }
    const guard = () => (dirty() ? ask() : true);
    if (h && typeof h.setBeforeClose === 'function') h.setBeforeClose(guard);

    let closed = false;
    const onContext = () => close(true);
    root.addEventListener('lumivander:storage-context', onContext);
    function close(force) {
      if (closed) return true;
      if (!force && !h) {
        const v = guard();
        if (v !== true) return Promise.resolve(v).then((ok) => (ok ? close(true) : false));
      }
      closed = true;
      if (asking) asking.cancel();
      root.removeEventListener('lumivander:storage-context', onContext);
      if (editor && editor.element === box) editor = null;
      if (h && !h.closed) h.forceClose();
      box.remove();
      if (typeof o.onClosed === 'function') { try { o.onClosed(); } catch (_) {} }
      return true;
    }
    draw();
    editor = { handle: h, element: box, close, save, dirty };
    return editor;
  }

  function open(options) {
    const W = root.K4Workspaces;
    const o = Object.assign({}, options || {});
    if (!W || typeof W.open !== 'function') return null;
    let made = null;
    // Unreadable stored data: the editor does not open, the data stays for repair.
    try {
      return W.open('browser-bookmarks', '浏览器书签与任务锁', '书签和开关按当前软件账号保存在本机；网页登录与 Cookie 保留在独立浏览器会话。', (h) => {
        made = mount(h.body, Object.assign({}, o, { handle: h }));
        return () => { if (made) made.close(true); };
      });
    } catch (e) {
      report(e);
      return null;
    }
  }

  if (root && typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => {
      accountEpoch += 1;
      if (editor) editor.close(true);
    });
  }

  root.K4BrowserBookmarks = { read, open, mount };
})(typeof window !== 'undefined' ? window : globalThis);
