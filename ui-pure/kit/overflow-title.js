/* Overflow titles: text cut off by an ellipsis or a line clamp gets its full text as the
 * browser's own tooltip on hover. Measured again on every hover, so changed text is seen. */
(function (root) {
  'use strict';
  const SKIP = new Set(['HTML', 'BODY', 'MAIN', 'SECTION', 'ARTICLE']);
  const OWN = 'data-k4-overflow-title';
  function clipped(el) {
    const cs = root.getComputedStyle(el);
    if (cs.overflowX === 'visible' && cs.overflow === 'visible') return false;
    if (cs.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth + 1) return true;
    const clamp = cs.webkitLineClamp || cs.getPropertyValue('-webkit-line-clamp');
    return !!clamp && clamp !== 'none' && el.scrollHeight > el.clientHeight + 1;
  }
  root.document.addEventListener('pointerover', (e) => {
    let el = e.target;
    for (let depth = 0; el && el.nodeType === 1 && depth < 4; depth++, el = el.parentElement) {
      if (SKIP.has(el.tagName)) continue;
      const ours = el.hasAttribute(OWN);
      if (el.hasAttribute('title') && !ours) continue;
      const text = (el.textContent || '').trim();
      if (clipped(el) && text.length > 4) { el.setAttribute('title', text); el.setAttribute(OWN, ''); }
      else if (ours) { el.removeAttribute('title'); el.removeAttribute(OWN); }
    }
  }, true);
})(window);
