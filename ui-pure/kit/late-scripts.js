/* K4LateScripts — the page libraries a tool needs only once it opens (the 3D library of the
 * camera and light workspace, the node canvas's graph library, the MP4 writer of the process
 * videos). The main page's start parses none of them: the first `load` of a library adds its
 * script to the page, later calls get the same promise. A script loads as the page's own files
 * do (same origin, its hash in the page's policy) and in the order asked; a failed load settles
 * with an error and the next call tries again, so a tool that could not get its library says so
 * and works once it can.
 *
 * The same loader brings the page's feature modules that the first screen does not show (the
 * creative workspaces, the pixel tools with their own workbench, the process video): ui.html
 * lists them at their place in the load order inside `<template data-k4-late>` elements, whose
 * scripts a browser never runs, and `features()` adds them to the page in that order once the
 * first screen is up. Until they have all arrived `featuresPending()` holds, and whoever would
 * use one of them waits for `features()`. */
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

  // ── Feature modules listed in the page's late templates ──
  let featureRun = null;
  let featuresSettled = false;
  const featureHooks = [];

  // `fn(result)` runs once the feature modules have all come (or failed), before anyone
  // waiting on features() goes on: the page wires them there, so a waiting tool finds its
  // module ready, however early the wait began.
  function onFeatures(fn) {
    if (typeof fn === 'function') featureHooks.push(fn);
  }

  // The addresses the page's late templates list, in document order.
  function featureSources(doc) {
    const out = [];
    if (!doc || typeof doc.querySelectorAll !== 'function') return out;
    for (const t of doc.querySelectorAll('template[data-k4-late]')) {
      const content = t.content || t;
      for (const s of content.querySelectorAll('script[src]')) out.push(s.getAttribute('src'));
    }
    return out;
  }

  function featuresPending() {
    if (featuresSettled) return false;
    return featureSources(root.document).length > 0;
  }

  // Loads every listed feature module once, in the listed order (a later module may read an
  // earlier one's global as it runs); resolves, never rejects, when each has run or failed,
  // with the addresses that failed. A module that could not load only turns its feature off,
  // as a missing one always has.
  function features() {
    if (featureRun) return featureRun;
    const doc = root.document;
    const sources = featureSources(doc);
    featureRun = new Promise((resolve) => {
      const failed = [];
      let left = sources.length;
      const settle = () => {
        featuresSettled = true;
        const result = { loaded: sources.filter((s) => !failed.includes(s)), failed };
        for (const fn of featureHooks.splice(0)) {
          try { fn(result); } catch (e) { if (root.console) root.console.warn('[页面组件] ' + (e && e.message ? e.message : e)); }
        }
        resolve(result);
      };
      if (!left) { settle(); return; }
      const parent = doc.body || doc.head || doc.documentElement;
      for (const src of sources) {
        const s = doc.createElement('script');
        s.src = src;
        s.async = false;
        const done = () => { if (--left === 0) settle(); };
        s.onload = done;
        s.onerror = () => { failed.push(src); s.remove(); done(); };
        parent.appendChild(s);
      }
    });
    return featureRun;
  }

  const K4LateScripts = Object.freeze({ load, loaded, features, featuresPending, onFeatures, LIBRARIES: Object.freeze(Object.keys(LIBRARIES)) });
  if (root) root.K4LateScripts = K4LateScripts;
  if (typeof module === 'object' && module.exports) module.exports = K4LateScripts;
})(typeof window !== 'undefined' ? window : globalThis);
