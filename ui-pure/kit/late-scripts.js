/* K4LateScripts — the page libraries a tool needs only once it opens (the 3D library of the
 * camera and light workspace, the node canvas's graph library, the MP4 writer of the process
 * videos). The main page's start parses none of them: the first `load` of a library adds its
 * script to the page, later calls get the same promise. A script loads as the page's own files
 * do (same origin, its hash in the page's policy) and in the order asked; a failed load settles
 * with an error and the next call tries again, so a tool that could not get its library says so
 * and works once it can. */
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

  const K4LateScripts = Object.freeze({ load, loaded, LIBRARIES: Object.freeze(Object.keys(LIBRARIES)) });
  if (root) root.K4LateScripts = K4LateScripts;
  if (typeof module === 'object' && module.exports) module.exports = K4LateScripts;
})(typeof window !== 'undefined' ? window : globalThis);
