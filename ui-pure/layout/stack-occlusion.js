/* K4StackOcclusion — below 100 % card opacity the current card no longer hides the cards
 * stacked under it. This clips every lower card to the part that shows below the cards above
 * it, so the pile looks as it does at full opacity. It keeps no state but its scheduled frame
 * and deadline: repaints follow real changes and running animations for at most 1 s. */
(function (root) {
  'use strict';

  const doc = root.document;
  const stack = doc.getElementById('stack');
  const PROPS = ['--stack-occlusion-clip', '--stack-occlusion-mask', '--free-stack-occlusion-clip', '--free-stack-occlusion-mask'];
  let frame = 0;
  let deadline = 0;
  let animating = 0;

  const r3 = (v) => Math.round(v * 1000) / 1000;
  const revealOn = () => doc.documentElement.getAttribute('data-stack-opacity-reveal') === '1';
  const freeOn = () => { try { return !!(root.K4FreeMode && root.K4FreeMode.isActive()); } catch (_) { return false; } };
  const freeBusy = () => { try { return !!(root.K4FreeMode && ((root.K4FreeMode.isTransitioning && root.K4FreeMode.isTransitioning()) || (root.K4FreeMode.isCompact && root.K4FreeMode.isCompact()))); } catch (_) { return false; } };

  function rows() {
    const out = [];
    for (const card of stack.querySelectorAll('.block-card')) {
      if (card.hidden || card.closest('[hidden]') || card.classList.contains('free-pile-buried') || card.closest('.free-group-hidden')) continue;
      const box = card.getBoundingClientRect();
      const w = card.offsetWidth, h = card.offsetHeight;
      if (!(box.width > 0) || !(w > 0) || !(h > 0)) continue;
      const cs = root.getComputedStyle(card);
      if (cs.display === 'none' || cs.visibility === 'hidden') continue;
      const scale = box.width / w;
      if (!(scale > 0)) continue;
      const radius = Math.min(parseFloat(cs.borderBottomLeftRadius) || 0, w / 2, h / 2);
      out.push({ card, box, w, h, radius, scale, z: parseInt(cs.zIndex, 10) || 0, group: card.getAttribute('data-free-group') || '', layered: card.hasAttribute('data-free-layered') });
    }
    return out;
  }

  const near = (a, b) => Math.abs(a - b) < 0.5;
  function clipPath(row, cover) {
    // The covering card's bottom, in this card's own (unscaled) coordinates.
    const yc = (cover.box.bottom - row.box.top) / row.scale;
    if (yc <= 0) return '';
    if (yc >= row.h) return 'path("M0 0Z")';
    const w = row.w, h = row.h, R = Math.min(cover.radius / cover.scale * row.scale, yc), r = row.radius;
    const p = (x, y) => r3(x) + ' ' + r3(y);
    return 'path("M' + p(0, yc - R) + ' A' + r3(R) + ' ' + r3(R) + ' 0 0 0 ' + p(R, yc) + ' L' + p(w - R, yc) + ' A' + r3(R) + ' ' + r3(R) + ' 0 0 0 ' + p(w, yc - R) +
      ' L' + p(w, h - r) + ' A' + r3(r) + ' ' + r3(r) + ' 0 0 1 ' + p(w - r, h) + ' L' + p(r, h) + ' A' + r3(r) + ' ' + r3(r) + ' 0 0 1 ' + p(0, h - r) + ' Z")';
  }
  function mask(row, higher) {
    // Black shapes become holes in a luminance mask.
    const holes = higher.map((o) => {
      const x = (o.box.left - row.box.left) / row.scale, y = (o.box.top - row.box.top) / row.scale;
      const w = o.box.width / row.scale, h = o.box.height / row.scale, rr = o.radius * (o.scale / row.scale);
      return '<rect x="' + r3(x) + '" y="' + r3(y) + '" width="' + r3(w) + '" height="' + r3(h) + '" rx="' + r3(rr) + '" fill="black"/>';
    }).join('');
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="' + row.w + '" height="' + row.h + '"><rect width="100%" height="100%" fill="white"/>' + holes + '</svg>';
    return 'url("data:image/svg+xml,' + encodeURIComponent(svg) + '")';
  }

  function paintGroup(group, keepCurrent, clipProp, maskProp) {
    group.sort((a, b) => b.z - a.z);
    const current = keepCurrent && typeof cards !== 'undefined' && typeof cur !== 'undefined' ? cards[cur] : null;
    group.forEach((row, i) => {
      const s = row.card.style;
      if (i === 0 || row.card === current) { s.removeProperty(clipProp); s.removeProperty(maskProp); return; }
      const higher = group.slice(0, i);
      const simple = higher.every((o) => near(o.box.left, row.box.left) && near(o.box.right, row.box.right) && near(o.box.height, row.box.height) && near(o.radius, row.radius) && o.box.top <= row.box.top + 0.5);
      if (simple) {
        const lowest = higher.reduce((a, b) => (b.box.bottom > a.box.bottom ? b : a));
        const clip = clipPath(row, lowest);
        if (clip) s.setProperty(clipProp, clip); else s.removeProperty(clipProp);
        s.removeProperty(maskProp);
      } else {
        // During the collapse animation the island grows and lower cards scale.
        s.removeProperty(clipProp);
        s.setProperty(maskProp, mask(row, higher));
      }
    });
  }

  function clearAll() { for (const c of stack.querySelectorAll('.block-card')) for (const p of PROPS) c.style.removeProperty(p); }

  function paint() {
    frame = 0;
    try {
      if (!revealOn()) { clearAll(); return; }
      const list = rows();
      clearAll();
      if (!freeOn()) {
        if (!freeBusy()) paintGroup(list, true, PROPS[0], PROPS[1]);
      } else if (!freeBusy()) {
        const groups = new Map();
        for (const r of list) { if (!r.layered) continue; if (!groups.has(r.group)) groups.set(r.group, []); groups.get(r.group).push(r); }
        for (const g of groups.values()) paintGroup(g, false, PROPS[2], PROPS[3]);
      }
    } catch (_) { /* never throws to the page */ }
    if (animating > 0 && root.performance.now() < deadline) frame = root.requestAnimationFrame(paint);
  }
  function sync() {
    deadline = root.performance.now() + 1000;
    if (!frame) frame = root.requestAnimationFrame(paint);
  }

  if (stack) {
    const watched = (e) => e.target && e.target.classList && e.target.classList.contains('block-card') && (e.propertyName === 'transform' || e.propertyName === 'height');
    stack.addEventListener('transitionstart', (e) => { if (watched(e)) { animating += 1; sync(); } });
    const end = (e) => { if (watched(e)) { animating = Math.max(0, animating - 1); sync(); } };
    stack.addEventListener('transitionend', end);
    stack.addEventListener('transitioncancel', end);
    if (typeof root.MutationObserver === 'function') {
      new root.MutationObserver(sync).observe(doc.body, { attributes: true, attributeFilter: ['class'] });
      new root.MutationObserver(sync).observe(doc.documentElement, { attributes: true, attributeFilter: ['data-stack-opacity-reveal'] });
    }
    if (typeof root.ResizeObserver === 'function') new root.ResizeObserver(sync).observe(stack);
    root.addEventListener('resize', sync);
  }

  root.K4StackOcclusion = { sync: () => { if (stack) sync(); } };
})(window);
