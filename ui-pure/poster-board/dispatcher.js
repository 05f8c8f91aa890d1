// The builder's buttons name an operation and its JSON arguments in data attributes; this one
// click handler calls it, because the page's policy allows no inline handlers. Only the
// builder's own operations are reachable by name: markup that names anything else calls
// nothing.
(function () {
  'use strict';

  function argsOf(node) {
    const text = node.getAttribute('data-pb-args');
    if (!text) return [];
    try {
      const v = JSON.parse(text);
      return Array.isArray(v) ? v : [v];
    } catch (_) {
      return [];
    }
  }

  document.addEventListener('click', (e) => {
    const node = e.target && e.target.closest ? e.target.closest('[data-pb-call]') : null;
    if (!node) return;
    const name = node.getAttribute('data-pb-call');
    const ops = window.K4PosterOps;
    const fn = ops && Object.prototype.hasOwnProperty.call(ops, name) ? ops[name] : null;
    e.preventDefault();
    if (typeof fn !== 'function') {
      console.warn('[海报面板] 按钮要调的函数不存在：' + name);
      return;
    }
    try {
      const r = fn.apply(node, argsOf(node));
      if (r && typeof r.catch === 'function') r.catch((err) => console.error('[海报面板] ' + name + ' 没做成：', err));
    } catch (err) {
      console.error('[海报面板] ' + name + ' 没做成：', err);
    }
  });
})();
