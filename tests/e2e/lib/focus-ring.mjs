// The focus ring of the focused control as it is drawn, read in the page under test (pass the
// function to page.evaluate).

// How much of the focused control's ring a box around it cuts off, side by side: the ring is the
// outline drawn outside the control's border (its offset and width), a box that does not show
// what overflows it clips at its inner edge, and the window clips at its own edges (a control
// on the window's top line has nothing above it to draw on).
export const ringCut = () => {
  const el = document.activeElement;
  const cs = getComputedStyle(el);
  const out = cs.outlineStyle === 'none' ? 0 : parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth);
  const r = el.getBoundingClientRect();
  const cut = [];
  const clips = (name, left, top, width, height) => {
    const sides = [];
    if (r.left - out < left - 0.5) sides.push('左边 ' + (left - r.left + out).toFixed(1) + ' px');
    if (r.right + out > left + width + 0.5) sides.push('右边 ' + (r.right + out - left - width).toFixed(1) + ' px');
    if (r.top - out < top - 0.5) sides.push('上边 ' + (top - r.top + out).toFixed(1) + ' px');
    if (r.bottom + out > top + height + 0.5) sides.push('下边 ' + (r.bottom + out - top - height).toFixed(1) + ' px');
    if (sides.length) cut.push(sides.join('，') + '（' + name + '）');
  };
  // A box placed on the window (position: fixed) is clipped by the window only, not by the
  // boxes around it in the markup.
  for (let a = el.parentElement, n = el; a && a !== document.documentElement && getComputedStyle(n).position !== 'fixed'; n = a, a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const b = a.getBoundingClientRect();
    clips(a.className || a.tagName, b.left + a.clientLeft, b.top + a.clientTop, a.clientWidth, a.clientHeight);
  }
  clips('窗口', 0, 0, document.documentElement.clientWidth, document.documentElement.clientHeight);
  const named = el.textContent.trim() || el.getAttribute('aria-label') || (el.closest('label') ? el.closest('label').textContent.trim() : el.className);
  // A text field, and the page's own select drawn as one (ui-select), show their focus in their
  // own border, not by a ring around it.
  const field = el.matches('textarea, input:not([type="checkbox"]):not([type="radio"]):not([type="button"]), .uisel-trigger');
  return { label: named, ring: out, cut, field };
};
