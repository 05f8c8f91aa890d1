/* K4LateScripts — page files the main page does not parse before its first picture.
 *
 * The page libraries a tool needs only once it opens (the 3D library of the camera and light
 * workspace, the node canvas's graph library, the MP4 writer of the process videos): the first
 * `load` of a library adds its script to the page, later calls get the same promise. A script
 * loads as the page's own files do (same origin, its hash in the page's policy) and in the order
 * asked; a failed load settles with an error and the next call tries again, so a tool that could
 * not get its library says so and works once it can.
 *
 * The page's rest: the scripts of workspaces, tools and cards no first screen shows stand in
 * <noscript id="k4-page-rest"> at the end of the page, in their order. Once the page is parsed
 * and its first frame drawn (in the program: on the screen, as the shell says) they are added to
 * it and run one after another, after every script of the page above them; the last of them
 * (kit/page-rest-ran.js) says so, and what waits for them (`afterRest`: the main script's wiring
 * of their modules, the boot report) runs right then. A page that runs the listed files itself,
 * in the page's order, runs that last file too, so the same waits end there. */
(function (root) {
  'use strict';

  // Each library: its file under the page root and the global it defines when it has run.
  const LIBRARIES = {
    three: { src: 'vendor/three.min.js', global: 'THREE' },
    litegraph: { src: 'vendor/litegraph.core.js', global: 'LiteGraph' },
    mp4muxer: { src: 'vendor/mp4-muxer.js', global: 'Mp4Muxer' },
  };

  const loading = new Map();

  function fail(name, why) {
    const e = new Error('页面组件没能载入（' + name + '）' + (why ? '：' + why : ''));
    e.code = 'LATE_SCRIPT_FAILED';
    return e;
  }

  function loaded(name) {
    const lib = LIBRARIES[name];
    return !!(lib && root[lib.global]);
  }

  function load(name) {
    const lib = LIBRARIES[name];
    if (!lib) return Promise.reject(fail(name, '没有这个组件'));
    if (root[lib.global]) return Promise.resolve(root[lib.global]);
    if (loading.has(name)) return loading.get(name);
    const doc = root.document;
    const p = new Promise((resolve, reject) => {
      const s = doc.createElement('script');
      s.src = lib.src;
      // Dynamically added scripts run as soon as they arrive; two libraries asked for together
      // still run in the order asked.
      s.async = false;
      s.onload = () => {
        if (root[lib.global]) resolve(root[lib.global]);
        else reject(fail(name, '脚本载入了却没有定义 ' + lib.global));
      };
      s.onerror = () => { s.remove(); reject(fail(name)); };
      (doc.head || doc.documentElement).appendChild(s);
    });
    loading.set(name, p);
    p.catch(() => { if (loading.get(name) === p) loading.delete(name); });
    return p;
  }

  // ── The page's rest ──
  const REST_ID = 'k4-page-rest';
  // A hidden window draws no frame; its rest still comes, a little later. In the program the
  // shell says when the window drew the first frame (`windowDrew`), some 100 ms after the page's
  // own frame (the engine's first raster and composition of the whole window): it waits longer.
  const REST_LATEST_MS = 250;
  const REST_SHELL_LATEST_MS = 1000;
  const rest = { started: false, ran: false, waiting: [] };

  function restRan() {
    if (rest.ran) return;
    rest.ran = true;
    for (const fn of rest.waiting.splice(0)) {
      try { fn(); } catch (e) { if (root.console) root.console.warn('[页面] 等页面其余脚本的一步失败：' + (e && e.message ? e.message : e)); }
    }
  }

  // fn() once the page's rest has run: now when it has.
  function afterRest(fn) {
    if (typeof fn !== 'function') return;
    if (rest.ran) fn();
    else rest.waiting.push(fn);
  }

  // The list is the text of a <noscript>, which the engine's look-ahead for files to fetch does
  // not read: script elements anywhere else in the page, a <template> included, are fetched with
  // the page's own, and their transfer held the first picture off the screen as long.
  function restScripts(doc) {
    const box = doc.getElementById(REST_ID);
    if (!box) return [];
    const list = doc.createElement('template');
    list.innerHTML = box.textContent || '';
    return [...list.content.querySelectorAll('script[src]')].map((s) => s.getAttribute('src'));
  }

  function startRest() {
    if (rest.started || rest.ran) return;
    rest.started = true;
    const doc = root.document;
    const srcs = restScripts(doc);
    if (!srcs.length) { restRan(); return; }
    srcs.forEach((src, i) => {
      const s = doc.createElement('script');
      s.src = src;
      // In the order listed, each after the one before it.
      s.async = false;
      if (i === srcs.length - 1) {
        // The last file says the rest has run; when it could not, nothing else will.
        s.onload = s.onerror = () => {
          if (rest.ran) return;
          if (root.console) root.console.warn('[页面] 页面其余脚本没有全部载入（' + src + '）');
          restRan();
        };
      }
      (doc.body || doc.documentElement).appendChild(s);
    });
  }

  // After the parse and the frame it lets the page draw: in the program once the window has drawn
  // that frame (fetched and run before, the rest held the frame off the screen as long), elsewhere
  // right after the page's frame; at the latest after the timer, when no frame comes.
  const shellDraws = !!root.__K4_WINDOW_DRAWS__;
  function scheduleRest() {
    const doc = root.document;
    if (!doc || typeof doc.getElementById !== 'function') return;
    const go = () => {
      root.setTimeout(startRest, shellDraws ? REST_SHELL_LATEST_MS : REST_LATEST_MS);
      if (!shellDraws && typeof root.requestAnimationFrame === 'function') root.requestAnimationFrame(() => root.setTimeout(startRest, 0));
    };
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', go, { once: true });
    else go();
  }
  scheduleRest();

  const K4LateScripts = Object.freeze({
    load, loaded, LIBRARIES: Object.freeze(Object.keys(LIBRARIES)),
    afterRest, restRan, restPending: () => !rest.ran,
    // Called by the program's shell once the window has drawn the loaded page's first frame (after
    // the load, so the page and its list are there).
    windowDrew: () => startRest(),
  });
  if (root) root.K4LateScripts = K4LateScripts;
  if (typeof module === 'object' && module.exports) module.exports = K4LateScripts;
})(typeof window !== 'undefined' ? window : globalThis);
