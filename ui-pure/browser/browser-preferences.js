/* K4BrowserPreferences — the embedded browser's preferences: the stored record (bookmarks and
 * the switch that locks the web page while no task runs), its checks, a store that refuses to
 * overwrite what another window saved meanwhile, and the task-lock controller the task tray
 * drives. */
(function (root) {
  'use strict';

  const KEY = 'browser.preferences.v1';
  const MAX_BOOKMARKS = 200;
  const GRACE_MS = 4000;
  const MAX_NAME = 120;
  const MAX_URL = 2048;
  const MAX_STORED = 1048576;
  const CODE = 'BROWSER_PREFERENCES_FAILED';
  const FORMAT = '浏览器设置格式无效，请保留原数据并重新打开';

  const DEFAULT_BOOKMARKS = [
    ['Pinterest', 'https://www.pinterest.com/'],
    ['抖音搜索', 'https://www.douyin.com/search/'],
    ['ArtStation', 'https://www.artstation.com/'],
    ['Civitai', 'https://civitai.com/'],
    ['HuggingFace', 'https://huggingface.co/'],
    ['百度', 'https://www.baidu.com/'],
    ['Google', 'https://www.google.com/'],
  ];

  function fail(message) {
    const e = new Error(String(message));
    e.code = CODE;
    return e;
  }

  function webUrl(value) {
    if (typeof value !== 'string' || value.trim().length > MAX_URL) throw fail('书签网址不得超过 2048 个字符');
    let u;
    try { u = new URL(value.trim()); } catch (_) { throw fail('请填写完整的 HTTP 或 HTTPS 书签网址'); }
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password) throw fail('书签只支持不含账号口令的 HTTP 或 HTTPS 地址');
    return u.href;
  }

  function normalize(value) {
    const ok = value && typeof value === 'object' && value.version === 1 && Array.isArray(value.bookmarks) &&
      value.bookmarks.length <= MAX_BOOKMARKS && typeof value.idleLock === 'boolean';
    if (!ok) throw fail(FORMAT);
    const bookmarks = value.bookmarks.map((b) => {
      if (!b || typeof b !== 'object') throw fail(FORMAT);
      const name = typeof b.name === 'string' ? b.name.trim() : '';
      if (name.length < 1 || name.length > MAX_NAME) throw fail('每个书签需要 1 至 120 个字符的名称');
      return { name, url: webUrl(b.url) };
    });
    return { version: 1, idleLock: value.idleLock, bookmarks };
  }

  function defaults() {
    return normalize({ version: 1, idleLock: true, bookmarks: DEFAULT_BOOKMARKS.map(([name, url]) => ({ name, url })) });
  }

  function createStore(options) {
    const o = options || {};
    const storage = o.storage;
    const key = String(o.key || KEY);
    const check = typeof o.check === 'function' ? o.check : () => {};
    let original;
    let loaded = false;

    function read() {
      check();
      const text = storage.getItem(key);
      if (text !== null && text !== undefined && String(text).length > MAX_STORED) throw fail('浏览器设置超过本机读取上限');
      return text === undefined ? null : text;
    }

    return {
      load() {
        check();
        // A failed read never writes: the user's data stays as it was for repair.
        try {
          const text = read();
          original = text;
          loaded = true;
          return text === null ? defaults() : normalize(JSON.parse(text));
        } catch (e) {
          throw fail('本机浏览器设置无法读取，原数据已保留：' + (e && e.message ? e.message : String(e)));
        }
      },
      save(value) {
        check();
        const clean = normalize(value);
        if (!loaded) throw fail('请先读取浏览器设置');
        if (read() !== original) throw fail('浏览器设置已在另一处改变，请重新打开后再编辑');
        const text = JSON.stringify(clean);
        storage.setItem(key, text);
        original = text;
        return clean;
      },
    };
  }

  function createTaskLock(options) {
    const o = options || {};
    const onChange = typeof o.onChange === 'function' ? o.onChange : () => {};
    const setTimer = typeof o.setTimer === 'function' ? o.setTimer : (fn, ms) => root.setTimeout(fn, ms);
    const clearTimer = typeof o.clearTimer === 'function' ? o.clearTimer : (id) => root.clearTimeout(id);
    let state = { locked: true, grace: false, reason: '正在读取进行中任务' };
    let timer = null;
    let disposed = false;

    function stop() {
      if (timer !== null) clearTimer(timer);
      timer = null;
    }
    function set(next) {
      if (next.locked === state.locked && next.grace === state.grace && next.reason === state.reason) return;
      state = next;
      onChange(Object.assign({}, state));
    }
    function update(input) {
      if (disposed) return;
      const i = input || {};
      const idleLock = i.idleLock === undefined ? true : i.idleLock;
      const taskCount = i.taskCount === undefined ? null : i.taskCount;
      if (idleLock === false) { stop(); return set({ locked: false, grace: false, reason: '未启用任务锁，可自由浏览' }); }
      if (!Number.isSafeInteger(taskCount) || taskCount < 0) { stop(); return set({ locked: true, grace: false, reason: '暂时无法读取进行中任务' }); }
      if (taskCount > 0) { stop(); return set({ locked: false, grace: false, reason: '有 ' + taskCount + ' 个任务进行中' }); }
      if (state.locked) { stop(); return set({ locked: true, grace: false, reason: '当前没有进行中的任务' }); }
      if (timer !== null) return;
      set({ locked: false, grace: true, reason: '任务已结束，4 秒后锁定网页' });
      timer = setTimer(() => {
        timer = null;
        if (!disposed) set({ locked: true, grace: false, reason: '当前没有进行中的任务' });
      }, GRACE_MS);
    }
    return {
      state: () => Object.assign({}, state),
      update,
      dispose() { disposed = true; stop(); },
    };
  }

  const api = { KEY, MAX_BOOKMARKS, GRACE_MS, fail, webUrl, normalize, defaults, createStore, createTaskLock };
  root.K4BrowserPreferences = api;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
